#include "engine/rpc/reply.h"

namespace quarn::engine::rpc {

qrpc::RpcError serialize_error(std::string_view reason) {
  return qrpc::RpcError::plain("serialize response: " + std::string(reason));
}

}  // namespace quarn::engine::rpc
