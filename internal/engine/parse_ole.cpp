/*
 * Builds the facts group for a compound file from its directory alone. The bytes pass through
 * three steps, each fed by the one before: reading the directory, walking its tree into a list of
 * streams, and classifying those streams by path and name. A file that is refused leaves as an
 * exception from the first step, while lesser damage arrives as warnings and still yields a full
 * group.
 */
#include "internal/engine/parse_ole.h"

#include "internal/engine/parse_ole_classify.h"
#include "internal/engine/parse_ole_tables.h"
#include "internal/engine/parse_ole_tree.h"

namespace engine {

Fact parseOle(const scanCtx& ctx, std::string_view bytes) {
  oleDirectory dir = readOleDirectory(ctx, bytes);
  std::vector<oleStream> streams = walkOleTree(dir.entries);
  oleClasses classes = classifyOleStreams(streams);

  FactList streamFacts;
  std::vector<std::string> paths;
  for (const oleStream& s : streams) {
    Fact f = Fact::object();
    f.set("name", s.name);
    f.set("path", s.path);
    f.set("size", s.size);
    f.set("type", "stream");
    streamFacts.push_back(std::move(f));
    paths.push_back(s.path);
  }
  std::vector<std::string> anomalies;
  if (classes.macroStorage) anomalies.emplace_back("almacenamiento VBA presente");
  if (!classes.embeddedObjects.empty()) anomalies.emplace_back("objetos OLE embebidos");

  // The LibreOffice test compares the key list as one string in this order, so a new or moved key
  // has to be changed there too.
  Fact g = Fact::object();
  g.set("format", "ole");
  // A single warning makes this false even when streams were recovered; entries in anomalies do
  // not affect it.
  g.set("ok", dir.warnings.empty());
  g.set("sectorSize", dir.sectorSize);
  g.set("miniSectorSize", dir.miniSectorSize);
  g.set("miniStreamCutoff", dir.miniStreamCutoff);
  g.set("sectorCount", dir.sectorCount);
  g.set("fatEntries", dir.fatEntries);
  g.set("directoryEntries", static_cast<int64_t>(dir.entries.size()));
  g.set("streams", Fact(std::move(streamFacts)));
  g.set("streamCount", static_cast<int64_t>(streams.size()));
  g.set("paths", Fact::texts(paths));
  g.set("kind", classes.kind);
  g.set("macroStorage", classes.macroStorage);
  g.set("macroModuleNames", Fact::texts(classes.macroModuleNames));
  g.set("macroCount", static_cast<int64_t>(classes.macroModuleNames.size()));
  g.set("embeddedObjects", Fact::texts(classes.embeddedObjects));
  g.set("hasVbaProject", classes.macroStorage);
  g.set("signed", false);
  g.set("signatureVerified", false);
  g.set("anomalies", Fact::texts(anomalies));
  g.set("warnings", Fact::texts(dir.warnings));
  return g;
}

}  // namespace engine
