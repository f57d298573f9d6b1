// The JSON kind of Error, in its own file so that only programs that wrap JSON
// errors link the JSON reader's error type.
#include "error/error.hpp"

#include "json/json_error.hpp"

namespace kestrane {

Error::Error(const JsonError& e) : kind_(Kind::Json), source_(std::make_shared<JsonError>(e)) {}

}  // namespace kestrane
