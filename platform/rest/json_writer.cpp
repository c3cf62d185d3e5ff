/*
 * Writes one JSON object straight into a growing string, guided by a stack of open levels that
 * holds each level's closing character and whether it is still empty. Separate turns that flag
 * into commas, and value_pending_ ties a member's name to the value written next. Finish closes
 * what is open and moves the text out; with no level left, nothing may be written afterwards.
 */
#include "platform/rest/json_writer.h"

#include <utility>

#include "platform/os/check.h"
#include "platform/rest/json.h"

namespace platform::json {

StreamWriter::StreamWriter() {
  text_.reserve(4096);
  text_ += '{';
  levels_.push_back({'}', true});
}

void StreamWriter::Member(std::string_view name) {
  DCHECK(levels_.size() == 1 && !value_pending_);  // members belong to the answer object
  Separate();
  Quoted(name);
  text_ += ':';
  value_pending_ = true;
}

void StreamWriter::String(std::string_view value) {
  BeforeValue();
  Quoted(value);
}

void StreamWriter::Number(int64_t value) {
  BeforeValue();
  text_ += std::to_string(value);
}

void StreamWriter::OpenArray() {
  BeforeValue();
  text_ += '[';
  levels_.push_back({']', true});
}

void StreamWriter::CloseArray() {
  DCHECK(levels_.size() > 1);  // the answer object closes in Finish
  text_ += levels_.back().close;
  levels_.pop_back();
}

void StreamWriter::BackToObject() {
  if (value_pending_) String("");
  while (levels_.size() > 1) CloseArray();
}

std::string StreamWriter::Finish() {
  BackToObject();
  text_ += '}';
  levels_.clear();
  return std::move(text_);
}

void StreamWriter::Separate() {
  if (!levels_.back().first) text_ += ',';
  levels_.back().first = false;
}

// A member's comma goes before its name, so its value adds none: Number(2) after Member("b") gives
// `,"b":2`.
void StreamWriter::BeforeValue() {
  DCHECK(value_pending_ || levels_.size() > 1);  // a value follows its member or sits in an array
  if (value_pending_) {
    value_pending_ = false;
  } else {
    Separate();
  }
}

void StreamWriter::Quoted(std::string_view text) {
  text_ += '"';
  AppendEscaped(text_, text);
  text_ += '"';
}

}  // namespace platform::json
