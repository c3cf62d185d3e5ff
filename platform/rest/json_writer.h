// A JSON answer written straight into its text, member by member, for answers
// too large to build as a document first (a page of a query: thousands of rows
// of texts). Names and texts are escaped as AppendEscaped escapes them,
// so the text is valid JSON and valid UTF-8 whatever the input bytes were.
//
//   platform::json::StreamWriter w;  // the answer object is open
//   w.Member("aaData");
//   w.OpenArray();
//   w.OpenArray(); w.String("1"); w.String("Matriz"); w.CloseArray();
//   w.CloseArray();
//   w.Member("RecordCount");
//   w.Number(1);
//   std::string text = w.Finish();  // {"aaData":[["1","Matriz"]],"RecordCount":1}
//
// The answer is one object; its members hold texts, numbers and arrays of them
// or of arrays. One thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {

class StreamWriter {
 public:
  StreamWriter();

  // A member of the answer object; its value is written next.
  void Member(std::string_view name);
  void String(std::string_view value);
  void Number(int64_t value);
  void OpenArray();
  void CloseArray();
  // Member `name` holding an array of the texts of `items`.
  template <typename List>
  void StringArray(std::string_view name, const List& items) {
    Member(name);
    OpenArray();
    for (const auto& item : items) String(item);
    CloseArray();
  }
  // After a failure: what is open closes back to the answer object (a member
  // still waiting for its value gets ""), so the text stays JSON whatever was
  // being written.
  void BackToObject();
  // The whole text, the answer object closed. The writer is done.
  std::string Finish();

 private:
  struct Level {
    char close;
    bool first;
  };
  void Separate();
  void BeforeValue();
  void Quoted(std::string_view text);

  std::string text_;
  std::vector<Level> levels_;
  bool value_pending_ = false;
};

}  // namespace platform::json
