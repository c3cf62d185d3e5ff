// Small data classes that the test methods of the broker's worker contract
// carry (GetTesteDM, GetTesteDMFMD answer a TTeste; setTeste takes a TTeste and
// a TParams), with their JSON forms.
//
// JSON forms:
//   TTeste   {"nome":"...","idade":0,"OutroItem":{"ItemIndex":0},"Lista":[{"ItemIndex":0},...]}
//   TParams  a JSON object of text values. Written by EscreverTParams as
//            { "K1":"V1","K2":"V2"} (a blank before the first pair, keys in the
//            dictionary's order, each cut to 255 characters); "{}" when empty.
//
// Plain value types: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

namespace worker {

struct TTesteItem {
  int32_t ItemIndex = 0;

  bool operator==(const TTesteItem&) const = default;
};

// Lista keeps its items at stable addresses, so an item NewItem handed out
// stays valid while more are added.
class TTeste {
 public:
  std::string nome;
  int32_t idade = 0;
  TTesteItem OutroItem;
  std::deque<TTesteItem> Lista;

  // Appends a new item (index 0) to Lista and returns it.
  TTesteItem& NewItem() { return Lista.emplace_back(); }

  bool operator==(const TTeste&) const = default;
};

// A name-value list of texts. AddOrSet and Value use the name upper-cased
// (ASCII); names read by LerTParams are kept as they stand.
class TParams {
 public:
  void AddOrSet(std::string_view param, std::string value);
  // The value stored under `param` upper-cased, or the empty text.
  std::string Value(std::string_view param) const;
  // Adds a name exactly as given; throws std::invalid_argument when present.
  void AddExato(std::string name, std::string value);

  const std::map<std::string, std::string>& Itens() const { return itens_; }
  bool operator==(const TParams&) const = default;

 private:
  std::map<std::string, std::string> itens_;
};

// A read that the text does not allow (not JSON, not an object, a repeated name).
class ELeituraTParams : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes `params` in its JSON text form (above).
std::string EscreverTParams(const TParams& params);

// Reads the JSON object that starts at `from` (blanks may come first) into
// `out`: every member in document order, its name unchanged and its value as
// text (strings as they are, null as "", anything else as its JSON text).
// Answers the position right after the object, so that a reader of a larger
// text goes on from there. Throws ELeituraTParams, leaving `out` unchanged.
size_t LerTParams(std::string_view text, size_t from, TParams& out);

// Boost.JSON conversions (value_from / value_to).
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const TTesteItem& item);
TTesteItem tag_invoke(boost::json::value_to_tag<TTesteItem>, const boost::json::value& jv);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const TTeste& teste);
TTeste tag_invoke(boost::json::value_to_tag<TTeste>, const boost::json::value& jv);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const TParams& params);
TParams tag_invoke(boost::json::value_to_tag<TParams>, const boost::json::value& jv);

}  // namespace worker
