#include "internal/engine/extract_parsers.h"

#include <algorithm>

#include "internal/engine/parse_elf.h"
#include "internal/engine/parse_gzip.h"
#include "internal/engine/parse_macho.h"
#include "internal/engine/parse_ole.h"
#include "internal/engine/parse_pdf.h"
#include "internal/engine/parse_pe.h"
#include "internal/engine/parse_script.h"
#include "internal/engine/parse_tar.h"
#include "internal/engine/parse_zip.h"

namespace engine {
namespace {

Fact peGroup(const parserInput& in, extracted&) { return parsePE(in.ctx, in.bytes, in.ctx.maxSection); }

Fact elfGroup(const parserInput& in, extracted&) { return parseELF(in.ctx, in.bytes, in.ctx.maxSection); }

Fact machoGroup(const parserInput& in, extracted&) { return parseMachO(in.ctx, in.bytes, in.ctx.maxSection); }

Fact oleGroup(const parserInput& in, extracted&) { return parseOle(in.ctx, in.bytes); }

Fact pdfGroup(const parserInput& in, extracted&) { return parsePDF(in.ctx, in.bytes); }

Fact zipGroup(const parserInput& in, extracted& out) {
  zipParse z = parseZip(in.ctx, in.bytes);
  out.zip = std::move(z.info);
  return std::move(z.group);
}

Fact tarGroup(const parserInput& in, extracted& out) {
  tarParse t = parseTar(in.ctx, in.bytes);
  out.tar = std::move(t.info);
  return std::move(t.group);
}

Fact gzipGroup(const parserInput& in, extracted& out) {
  gzipParse g = parseGzip(in.ctx, in.bytes);
  out.gzip = std::move(g.info);
  return std::move(g.group);
}

Fact scriptGroup(const parserInput& in, extracted& out) {
  scriptParse s = parseScript(in.ctx, in.bytes, in.path, in.type == "text", in.head);
  out.mlLanguage = std::move(s.mlLanguage);
  return std::move(s.group);
}

constexpr formatParser kParsers[] = {
    {{"pe"}, "pe", parserStage::kBeforeAppendedZip, peGroup},
    {{"elf"}, "elf", parserStage::kBeforeAppendedZip, elfGroup},
    {{"macho"}, "macho", parserStage::kBeforeAppendedZip, machoGroup},
    {{"zip", "ooxml"}, "zip", parserStage::kBeforeAppendedZip, zipGroup},
    {{"ole"}, "ole", parserStage::kAfterAppendedZip, oleGroup},
    {{"pdf"}, "pdf", parserStage::kAfterAppendedZip, pdfGroup},
    {{"tar"}, "tar", parserStage::kAfterAppendedZip, tarGroup},
    {{"gzip"}, "gzip", parserStage::kAfterAppendedZip, gzipGroup},
    {{"script", "text"}, "script", parserStage::kAfterAppendedZip, scriptGroup},
};

}  // namespace

const formatParser* parserFor(std::string_view type) {
  if (type.empty()) return nullptr;
  for (const formatParser& p : kParsers)
    if (std::find(p.types.begin(), p.types.end(), type) != p.types.end()) return &p;
  return nullptr;
}

}  // namespace engine
