/*
 * Holds the list of keys as constant text and renders it in two forms, a Markdown table and plain
 * wrapped columns. Both renderers walk the same array through AllKeys, so an entry added there
 * shows up in each, in array order. The strings are stored with backticks; the Markdown form keeps
 * them and the plain form strips them before it measures any width. Nothing here reacts to a key
 * press.
 */
#include "display/KeyTable.h"

#include <algorithm>

namespace {

// Adjacent literals join without a blank, so a command split over two source lines needs its space
// before the closing quote. A | inside an entry would split its Markdown row, as nothing escapes
// it.
const KeyDescription kKeys[] = {
    {"`d`", "switch the scanner between B-mode and Color Doppler"},
    {"`D`",
     "find vessels (in Color Doppler): ten frames are counted, then the scanner returns to B-mode and the largest "
     "vessel is marked"},
    {"`p` / `q`", "contrast up / down by 10 %"},
    {"Left / Right", "gain (TGC slider) of the current focus zone down / up"},
    {"Up / Down", "focus one zone shallower / deeper (Up also raises the zone's gain)"},
    {"`o`", "capture every frame to the run folder on / off (the border turns pink while capturing)"},
    {"`b`, `c`", "border frame, reference pixels on / off"},
    {"mouse press", "place the vessel mark, or remove it when pressed on it"},
    {"`C`, Enter, arrows, Esc",
     "calibrate: place the three targets, then align the picture with each; Esc cancels"},
    {"Enter / Esc (held)",
     "after a calibration: keep or discard a solved transform that is singular, scales beyond 3x, shears beyond 10 degrees or mirrors"},
    {"`K`, arrows, Enter", "check the calibration at a fourth target: place it, then move the second cross onto the point "
                           "seen; the error in screen pixels and mm"},
    {"`m`, arrows, Enter", "measure a displacement"},
    {"`L`, two mouse presses", "caliper: the distance between two points in mm and pixels (`L` or Esc ends it)"},
    {"`z`", "arrow step 0.01 / 0.001 (display units)"},
    {"`R`, `w`", "reset the calibration to identity, save it to `QLAffineTransform.txt`"},
    {"`h`, F1", "show / hide this list of keys"},
    {"`i`", "status line on / off: source, frame rates, drops, mode, capture, calibration"},
    {"`s`", "depth scale on / off: from depth 0 to the picture's end, a tick every 5 mm, a label every 10 mm (needs the "
            "frames' spacing)"},
    {"`F`", "freeze / live: the picture holds (a FROZEN banner) while frames are still counted; captures and "
            "detection wait"},
    {"`P`", "replay: pause / play on from the frame shown (the status line gives the frame and its time)"},
    {"`,` / `.`", "replay: pause and step one frame back / forward"},
    {"space, `a`, `f`, `u`", "scanner commands"},
    {"End", "quit (exit code 1)"},
};

std::string WithoutBackticks(const char* text) {
  std::string plain(text);
  // std::remove only moves the kept characters forward; erase then cuts the leftover tail.
  plain.erase(std::remove(plain.begin(), plain.end(), '`'), plain.end());
  return plain;
}

}  // namespace

KeyList AllKeys() {
  // The list points into the static array and copies nothing, so it stays valid for the whole run.
  return KeyList{kKeys, sizeof kKeys / sizeof kKeys[0]};
}

std::string PlainKeys(const KeyDescription& key) {
  return WithoutBackticks(key.keys);
}

std::string KeyTableMarkdown() {
  std::string table = "| Key | Command |\n|---|---|\n";
  for (const KeyDescription& key : AllKeys()) table += std::string("| ") + key.keys + " | " + key.command + " |\n";
  return table;
}

std::string KeyTableText(int indent, int keyWidth, int width) {
  std::string text;
  for (const KeyDescription& key : AllKeys()) {
    std::string line = std::string(indent, ' ') + PlainKeys(key);
    // At least one blank follows the keys even when they overrun keyWidth; that entry's wrapped
    // lines then indent to its own wider start.
    line.resize(std::max<size_t>(line.size() + 1, indent + keyWidth), ' ');
    const size_t start = line.size();
    // Words onto lines of at most width characters of command.
    const std::string command = WithoutBackticks(key.command);
    size_t position = 0, used = 0;
    while (position < command.size()) {
      size_t end = command.find(' ', position);
      if (end == std::string::npos) end = command.size();
      const std::string word = command.substr(position, end - position);
      // The 1 is the joining blank: at width 78 with 70 used, a 7-letter word still fits and an
      // 8-letter one wraps. With used at 0 a word longer than width stays whole.
      if (used > 0 && used + 1 + word.size() > static_cast<size_t>(width)) {
        text += line + "\n";
        line.assign(start, ' ');
        used = 0;
      }
      if (used > 0) {
        line += ' ';
        ++used;
      }
      line += word;
      used += word.size();
      // Skips the blank; after the last word this passes command.size() and ends the loop.
      position = end + 1;
    }
    text += line + "\n";
  }
  return text;
}

std::string KeyListText() {
  std::string text = "Keys (h or F1 hides this list)\n" + KeyTableText(0, 22, 78);
  text.pop_back();  // the table's last line end: no empty line below it
  return text;
}
