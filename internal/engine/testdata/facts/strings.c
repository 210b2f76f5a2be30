/* Strings in both forms the extraction reads: single bytes and UTF-16LE. */
#include <uchar.h>

const char ascii[] = "plain ascii text\twith a tab";
const char url[] = "see https://Example.COM/path?q=1.";
const char16_t wide[] = u"wide string in utf-16";
const char16_t wide2[] = u"C:\\Users\\ana\\AppData";
const char tiny[] = "abc";
