/*
 * Pins the built-in fallback console page. It checks the page's exact length, its first and last
 * text, and that every byte is ASCII. It also checks for required fragments of markup, styling and
 * script, and that nothing in the page loads outside content or turns strings into markup or code.
 */
#include "server/fallback_page.h"

#include <gtest/gtest.h>

#include <string_view>

namespace ostrel::server {
namespace {

TEST(FallbackPage, IsOneCompleteDocumentOfFixedSize) {
  const std::string_view page = fallbackPage();
  // The exact length means that any edit to the page, however small, also needs this test updated.
  EXPECT_EQ(page.size(), 2533u);
  EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"en\">")) << page.substr(0, 40);
  EXPECT_TRUE(page.ends_with("</html>\n"));
  // Plain ASCII is valid UTF-8 whatever the reader assumes.
  for (size_t i = 0; i < page.size(); ++i) {
    // ASSERT stops at the first non-ASCII byte and reports its offset.
    ASSERT_LT(static_cast<unsigned char>(page[i]), 0x80u) << "byte " << i;
  }
}

TEST(FallbackPage, CarriesTheRequiredTextsAndBehaviour) {
  const std::string_view page = fallbackPage();
  // Each fragment is matched as a substring anywhere in the page; their order is not checked.
  const char* required[] = {
      "<meta charset=\"utf-8\">",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
      "<title>Ostrel Console</title>",
      "<h1>Ostrel</h1>",
      ">Using built-in fallback console.<",
      "<span>Collector</span><b id=\"collector\">-</b>",
      "<span>Endpoints</span><b id=\"endpoints\">0</b>",
      "<span>Attributed</span><b id=\"attributed\">0</b>",
      "<span>Duration</span><b id=\"duration\">0 ms</b>",
      ">Refresh Snapshot</button>",
      "<pre id=\"snapshot\"></pre>",
      // Look: column, tiles, button and the scrolling snapshot block.
      "max-width:980px",
      "minmax(140px,1fr)",
      "height:34px",
      "max-height:420px",
      // Behaviour: the snapshot route, the tile fallbacks, one decimal, two-space JSON.
      "fetch('/snapshot'",
      "m.collector || '-'",
      "m.socket_count || 0",
      "m.attributed_count || 0",
      "Number(m.duration_ms || 0).toFixed(1) + ' ms'",
      "JSON.stringify(snapshot, null, 2)",
      ".textContent = shown[id]",
      "refresh().catch((err) => { $('status').textContent = err.message; });",
      "addEventListener('click', () => refresh().catch(() => {}))",
  };
  // EXPECT reports every missing fragment, not just the first one.
  for (const char* text : required) EXPECT_NE(page.find(text), std::string_view::npos) << text;
}

TEST(FallbackPage, LoadsNothingAndNeverInsertsMarkup) {
  const std::string_view page = fallbackPage();
  // These cover absolute URLs, attributes that load resources, CSS imports and url(), and the DOM
  // and script calls that parse strings as markup or code.
  const char* forbidden[] = {"http:",          "https:", "//cdn",     "src=",      "href=",
                             "@import",        "url(",   "innerHTML", "outerHTML", "insertAdjacentHTML",
                             "document.write", "eval("};
  for (const char* text : forbidden) EXPECT_EQ(page.find(text), std::string_view::npos) << text;
}

}  // namespace
}  // namespace ostrel::server
