#pragma once

namespace quarnel::cli {

// The whole program: process set-up, parsing, dispatch and the error
// report. Returns the exit status (0, 1 for a failed command, 2 for usage).
int main_entry(int argc, char** argv);

}  // namespace quarnel::cli
