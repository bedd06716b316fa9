#pragma once

#include <string>
#include <vector>

// Tiny ONNX models for tests, written as protobuf bytes by hand, so that
// tests can show the session what a damaged or foreign model looks like.
namespace quarnel::test {

// ONNX TensorProto element types.
inline constexpr int kOnnxFloat = 1;
inline constexpr int kOnnxInt64 = 7;

// A graph input or output: a tensor of `element` with named (symbolic)
// dimensions.
struct OnnxTensor {
  std::string name;
  int element;
  std::vector<std::string> dims;
};

// A model (IR version 8, opset 17) whose output k is an Identity of input k.
// REQUIRES: no more outputs than inputs, each of its input's type.
std::string identity_model(const std::vector<OnnxTensor>& inputs, const std::vector<OnnxTensor>& outputs);

}  // namespace quarnel::test
