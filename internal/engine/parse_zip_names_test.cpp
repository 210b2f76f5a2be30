/*
 * Pins down the name checks with names that must match and near misses that must not. The
 * list-driven tests print the failing name, so one bad case can be told from the others.
 */
#include "internal/engine/parse_zip_names.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(IsTraversal, NamesThatLeaveTheFolder) {
  for (const char* name : {"../x", "C:\\x", "c:/x", "a/../b", "a\\..\\b", "/etc/x", "\\x", "..", "a/.."})
    EXPECT_TRUE(isTraversal(name)) << name;
  // The misses have dots that do not form a whole ".." segment, or a digit where a drive letter
  // would be.
  for (const char* name : {"a..b/c", "...", "a/b", "1:x", "..a/b", ""}) EXPECT_FALSE(isTraversal(name)) << name;
}

TEST(IsMacroEntry, VbaProjectsActiveXAndEmbeddedObjects) {
  for (const char* name : {"word/vbaProject.bin", "xl/VBAPROJECT.BIN", "word/vbaData.xml", "word/activeX/activeX1.xml",
                           "xl/embeddings/oleObject1.bin", "ppt/embeddings/OLEOBJECT12.BIN"})
    EXPECT_TRUE(isMacroEntry(name)) << name;
  // These lack the digits, continue after ".bin", have no folder above activeX, or put a letter
  // where digits belong.
  for (const char* name : {"xl/embeddings/oleObject.bin", "xl/embeddings/oleObject1.bin.rels", "activeX/x.xml",
                           "xl/embeddings/oleObjectA.bin", "word/document.xml"})
    EXPECT_FALSE(isMacroEntry(name)) << name;
}

TEST(IsExecutableName, TheListedExtensionsAtTheEnd) {
  for (const char* name : {"a.exe", "dir/B.DLL", "x.tar.js", "setup.MSI", "run.ps1", "lib.dylib", "app.apk", "p.rpm"})
    EXPECT_TRUE(isExecutableName(name)) << name;
  // "a.json" and "a.jsx" guard against matching "js" as a mere prefix of the extension.
  for (const char* name : {"a.exe.txt", "exe", "a.json", "a.jsx", "dir.exe/", "a.sh"})
    EXPECT_FALSE(isExecutableName(name)) << name;
}

TEST(IsRelationshipName, RelsPartsInAnyCase) {
  EXPECT_TRUE(isRelationshipName("_rels/.rels"));
  EXPECT_TRUE(isRelationshipName("word/_rels/document.xml.RELS"));
  EXPECT_FALSE(isRelationshipName("word/document.xml"));
}

}  // namespace
}  // namespace engine
