#pragma once

#include <string>

namespace quarnel::embed {

// The version of the ONNX Runtime library the program runs with.
std::string onnx_runtime_version();

}  // namespace quarnel::embed
