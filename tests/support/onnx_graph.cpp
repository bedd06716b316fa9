#include "support/onnx_graph.hpp"

#include <cstdint>
#include <string_view>

namespace quarnel::test {
namespace {

void varint(std::string& out, std::uint64_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// Protobuf fields: wire type 0 (varint) and 2 (length-delimited).
void number_field(std::string& out, int field, std::uint64_t value) {
  varint(out, static_cast<std::uint64_t>(field) << 3);
  varint(out, value);
}

void bytes_field(std::string& out, int field, std::string_view bytes) {
  varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
  varint(out, bytes.size());
  out.append(bytes);
}

// ValueInfoProto { name = 1; type = 2 } with TypeProto { tensor_type = 1 },
// Tensor { elem_type = 1; shape = 2 } and Dimension { dim_param = 2 }.
std::string value_info(const OnnxTensor& t) {
  std::string shape;
  for (const std::string& d : t.dims) {
    std::string dim;
    bytes_field(dim, 2, d);
    bytes_field(shape, 1, dim);
  }
  std::string tensor;
  number_field(tensor, 1, static_cast<std::uint64_t>(t.element));
  bytes_field(tensor, 2, shape);
  std::string type;
  bytes_field(type, 1, tensor);
  std::string info;
  bytes_field(info, 1, t.name);
  bytes_field(info, 2, type);
  return info;
}

}  // namespace

std::string identity_model(const std::vector<OnnxTensor>& inputs, const std::vector<OnnxTensor>& outputs) {
  // GraphProto { node = 1; name = 2; input = 11; output = 12 } with
  // NodeProto { input = 1; output = 2; op_type = 4 }.
  std::string graph;
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    std::string node;
    bytes_field(node, 1, inputs[k].name);
    bytes_field(node, 2, outputs[k].name);
    bytes_field(node, 4, "Identity");
    bytes_field(graph, 1, node);
  }
  bytes_field(graph, 2, "g");
  for (const OnnxTensor& t : inputs) bytes_field(graph, 11, value_info(t));
  for (const OnnxTensor& t : outputs) bytes_field(graph, 12, value_info(t));
  // ModelProto { ir_version = 1; graph = 7; opset_import = 8 } with
  // OperatorSetIdProto { domain = 1; version = 2 }.
  std::string opset;
  bytes_field(opset, 1, "");
  number_field(opset, 2, 17);
  std::string model;
  number_field(model, 1, 8);
  bytes_field(model, 7, graph);
  bytes_field(model, 8, opset);
  return model;
}

}  // namespace quarnel::test
