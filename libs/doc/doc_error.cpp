#include "doc/doc_error.h"

namespace quarn::doc {

std::string DocError::message() const {
  switch (kind_) {
    case Kind::Document:
      return detail_;
    case Kind::Schema:
      return "schema: " + detail_;
    case Kind::Json:
      return "json: " + detail_;
  }
  return detail_;
}

}  // namespace quarn::doc
