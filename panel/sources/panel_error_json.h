#pragma once
// The one error body of the panel's server. The server's own refusals, the general routes, the
// flash routes and the module routes write it in their own established wording, kept here as data.
#include <string>
#include <string_view>

#include "common/text/json_escape.h"
#include "panel/sources/panel_reply.h"

namespace kel::driver {

// How an API words its error body.
struct ApiErrorStyle {
  // The members as {"ok":false,"error":..,"detail":..}, or in the order detail, error, ok.
  bool detail_first = false;
  // An empty detail is written ("detail":""), or left out.
  bool empty_detail_written = true;
  // Which control bytes of the code and the detail take a two-character escape.
  JsonControlEscapes controls = JsonControlEscapes::kLineAndTab;
  // Ill-formed UTF-8 in the code and the detail is replaced by U+FFFD first.
  bool repair_utf8 = false;
};

// The general panel routes: {"ok":false,"error":"<code>","detail":"<detail>"}, detail always.
inline constexpr ApiErrorStyle kPanelApiErrors{};
// The server's own refusals and the routes it answers itself (status document, diagnostics export,
// configuration grant): {"ok":false,"error":"<code>"} with ,"detail":"<detail>" when it is not empty.
inline constexpr ApiErrorStyle kServerApiErrors{.detail_first = false,
                                                .empty_detail_written = false,
                                                .controls = JsonControlEscapes::kLineAndTab,
                                                .repair_utf8 = false};
// The flash routes: {"ok":false,"error":"<code>"} with ,"detail":"<detail>" when it is not empty.
inline constexpr ApiErrorStyle kFlashApiErrors{.detail_first = false,
                                               .empty_detail_written = false,
                                               .controls = JsonControlEscapes::kLineFeed,
                                               .repair_utf8 = false};
// The module routes: {"detail":"<detail>","error":"<code>","ok":false}, the detail left out when
// empty, the texts made well-formed UTF-8.
inline constexpr ApiErrorStyle kModulesApiErrors{
    .detail_first = true, .empty_detail_written = false, .controls = JsonControlEscapes::kAll, .repair_utf8 = true};

// The error body for code and detail, both escaped, worded as style says.
std::string panel_error_json(std::string_view code, std::string_view detail,
                             const ApiErrorStyle& style = kPanelApiErrors);
// A JSON reply with this status and the error body for code and detail, worded as style says.
PanelReply panel_error_reply(int status, std::string_view code, std::string_view detail,
                             const ApiErrorStyle& style = kPanelApiErrors);

}  // namespace kel::driver
