#include "main/cli.hpp"

int main(int argc, char** argv) { return quarnel::cli::main_entry(argc, argv); }
