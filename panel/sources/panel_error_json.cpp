/*
 * Builds the JSON error body and wraps it in a reply. The style decides member order, whether an
 * empty detail appears, and how texts are escaped.
 */
#include "panel/sources/panel_error_json.h"

#include "common/text/utf8_repair.h"

namespace kel::driver {
namespace {

// The name is written unescaped, so pass only names that need no escaping.
void append_member(std::string& out, std::string_view name, std::string_view text, const ApiErrorStyle& style) {
  out += '"';
  out += name;
  out += "\":\"";
  if (style.repair_utf8) {
    append_json_escaped(out, repair_utf8(text), style.controls);
  } else {
    append_json_escaped(out, text, style.controls);
  }
  out += '"';
}

}  // namespace

std::string panel_error_json(std::string_view code, std::string_view detail, const ApiErrorStyle& style) {
  const bool with_detail = style.empty_detail_written || !detail.empty();
  std::string out = "{";
  if (style.detail_first) {
    if (with_detail) {
      append_member(out, "detail", detail, style);
      // The comma belongs to the detail, so leaving the detail out still gives valid JSON, such as
      // {"error":"x","ok":false}.
      out += ',';
    }
    append_member(out, "error", code, style);
    out += ",\"ok\":false}";
    return out;
  }
  out += "\"ok\":false,";
  append_member(out, "error", code, style);
  if (with_detail) {
    out += ',';
    append_member(out, "detail", detail, style);
  }
  out += '}';
  return out;
}

PanelReply panel_error_reply(int status, std::string_view code, std::string_view detail, const ApiErrorStyle& style) {
  PanelReply reply;
  reply.status = status;
  // content_type keeps its default, which already says JSON.
  reply.body = panel_error_json(code, detail, style);
  return reply;
}

}  // namespace kel::driver
