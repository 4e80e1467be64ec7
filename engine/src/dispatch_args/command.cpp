#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::dispatch {

std::string_view arg_type_name(ArgType type) {
  switch (type) {
    case ArgType::text: return "text";
    case ArgType::i64: return "i64";
    case ArgType::i32: return "i32";
    case ArgType::u64: return "u64";
    case ArgType::f64: return "f64";
    case ArgType::flag: return "bool";
    case ArgType::texts: return "texts";
    case ArgType::i64s: return "i64s";
    case ArgType::text_map: return "text_map";
    case ArgType::value: return "json";
  }
  return "json";
}

}  // namespace pellakin::dispatch
