// The strict record decoder over a record with every kind of field, a
// nested record and a list of records.
#include "fuzz_input.h"
#include "platform/json_decode.h"

namespace {

// An element of the list, holding text, a 64-bit integer and a boolean, so these kinds are also
// decoded one level down.
struct Item {
  std::string id;
  std::int64_t bytes = 0;
  bool verified = false;
};

struct Record {
  int version = 0;
  std::string name;
  double ratio = 0;
  std::vector<std::string> tags;
  // Passed as the presence out-parameter of the "tags" field.
  bool tagsPresent = false;
  std::string innerName;
  std::vector<Item> items;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  auto doc = json::parseDocument(fuzz::text(data, size));
  // Only text that parses as a JSON document reaches the decoder.
  if (!doc) return 0;
  // Each document is decoded under both UnknownFields modes, with a fresh Record and decoder each
  // time, so the two passes share no state.
  for (json::UnknownFields unknown : {json::Strict, json::Lenient}) {
    Record r;
    json::ObjectDecoder d(*doc, "fuzzRecord", unknown);
    d.field("schema_version", &r.version);
    d.field("name", &r.name);
    d.field("ratio", &r.ratio);
    d.field("tags", &r.tags, &r.tagsPresent);
    // The nested record and each list element get their own decoder from the callback.
    d.object("inner", "fuzzInner", [&](json::ObjectDecoder& inner) { inner.field("name", &r.innerName); });
    d.objectList("items", "fuzzItem", &r.items, [](json::ObjectDecoder& item, Item& it) {
      item.field("id", &it.id);
      item.field("bytes", &it.bytes);
      item.field("verified", &it.verified);
    });
    (void)d.finish();
  }
  return 0;
}
