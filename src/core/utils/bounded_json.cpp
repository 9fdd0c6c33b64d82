#include "core/utils/bounded_json.h"

#include <optional>
#include <string>

namespace qiv {
namespace {

// nlohmann's own tree builder, refusing a level beyond the bound: returning
// false from a SAX event ends the parse there.
template <class JsonType>
class DepthBoundedBuilder : public nlohmann::detail::json_sax_dom_parser<JsonType> {
  using Builder = nlohmann::detail::json_sax_dom_parser<JsonType>;

 public:
  DepthBoundedBuilder(JsonType& result, std::size_t maxDepth)
      : Builder(result, /*allow_exceptions=*/false), maxDepth_(maxDepth) {}

  bool start_object(std::size_t size) { return ++depth_ <= maxDepth_ && Builder::start_object(size); }
  bool start_array(std::size_t size) { return ++depth_ <= maxDepth_ && Builder::start_array(size); }
  bool end_object() {
    --depth_;
    return Builder::end_object();
  }
  bool end_array() {
    --depth_;
    return Builder::end_array();
  }

 private:
  std::size_t maxDepth_;
  std::size_t depth_ = 0;
};

// Builds nothing, so no nesting can hurt it; notes where a failure began.
class FailurePosition : public nlohmann::detail::json_sax_acceptor<nlohmann::json> {
 public:
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    failedAt = position;
    return false;
  }
  std::optional<std::size_t> failedAt;
};

}  // namespace

bool jsonStopsShort(std::string_view text) {
  if (text.empty()) return false;
  FailurePosition sax;
  if (nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, /*strict=*/true)) return false;
  // The lexer reports the byte after the last one it read; at the end of a
  // cut input that is one past the text.
  return sax.failedAt && *sax.failedAt >= text.size();
}

bool isWellFormedJson(std::string_view text) { return nlohmann::json::accept(text); }

template <class JsonType>
JsonType parseBoundedJson(std::string_view text, std::size_t maxDepth) {
  JsonType result;
  DepthBoundedBuilder<JsonType> builder(result, maxDepth);
  if (!JsonType::sax_parse(text, &builder, nlohmann::json::input_format_t::json, /*strict=*/true) ||
      builder.is_errored()) {
    return JsonType(JsonType::value_t::discarded);
  }
  return result;
}

template nlohmann::json parseBoundedJson<nlohmann::json>(std::string_view, std::size_t);
template nlohmann::ordered_json parseBoundedJson<nlohmann::ordered_json>(std::string_view, std::size_t);

}  // namespace qiv
