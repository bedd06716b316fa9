#include "embed/onnx_version.hpp"

#include <onnxruntime_c_api.h>

namespace quarnel::embed {

std::string onnx_runtime_version() { return OrtGetApiBase()->GetVersionString(); }

}  // namespace quarnel::embed
