#include "crdt/error.h"

namespace quarn::crdt {

CrdtError::CrdtError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

std::string CrdtError::message() const {
  std::string out(kLibraryShortName);
  out += ": ";
  out += detail_;
  return out;
}

}  // namespace quarn::crdt
