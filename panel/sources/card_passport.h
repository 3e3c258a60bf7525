#pragma once
// A stagebox's judgement of its external audio card, as its card endpoint reports it, and the
// card status word the panel derives from it and the box's live counters.
#include <cstdint>
#include <string>
#include <string_view>

namespace kel::driver {

struct CardPassport {
  std::string summary;  // overall verdict; becomes the card status word
  std::string profile;  // "known" when the card's profile is verified
  std::string latency;
  std::string runtime;
};

// The passport in a card reply body: the four members of the first object after the first
// "verdict" key; empty when there is none or it is not closed.
CardPassport parse_card_passport(std::string_view body);

// The string value of the first quoted member name anywhere in object (backslash escapes drop the
// backslash); empty when absent or unterminated.
std::string passport_string_field(std::string_view object, std::string_view name);

// Rewrites summary and runtime from the live counters: errors make "runtime_issues", an open card
// without errors "works" (known profile) or "works_unverified_card"; an empty or
// "no_external_card" summary, or a closed card without errors, stays as the box sent it.
void classify_card_status(CardPassport& passport, bool card_open, uint64_t error_total);

}  // namespace kel::driver
