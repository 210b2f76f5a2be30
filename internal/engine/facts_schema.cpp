#include "internal/engine/facts_schema.h"

#include <string>

namespace engine {
namespace {

// One line per group; a line that does not fit is continued by the next
// literal without a line feed.
constexpr std::string_view kSchemaText =
    "\n"
    "file: path size sha256 entropy printableRatio zeroRatio magic type mime formatConfidence "
    "formatReason parsed parseErrors truncated\n"
    "format: type confidence reason mime extensionMatches expectedExtensions\n"
    "path: basename extension extensionChain executableExtension doubleExtension "
    "inUserWritableDirectory trustedSystem inTempDirectory hidden rightToLeftOverride longName "
    "manyExtensionSegments extensionMismatch inBundle expectedExtensions\n"
    "strings: total urls domains ips urlCount domainCount ipCount suspiciousFamilies "
    "suspiciousFamilyCount suspiciousMatchCount sample\n"
    "strings.suspiciousFamilies[]: id severity matches\n"
    "embedded: pe elf macho zip pdf\n"
    "signature: present verified kind adhoc detail\n"
    "heuristics: packed macro externalRelationshipCount externalRelationships executableContent "
    "rwxCount unsigned dotNet dll executable highEntropyExecutable manyUrls suspiciousTld "
    "credentialStrings injectionStrings ransomStrings antiAnalysisStrings doubleExtension "
    "extensionMismatch inUserWritableDirectory inTempDirectory type parseIncomplete\n"
    "pe: format ok bits magic machine machineName timestamp timestampDate timestampAnomaly "
    "characteristics isDll isExe isDotNet tlsCallbackCount tlsCallbacks subsystem subsystemName "
    "dllCharacteristics aslr dep cfg highEntropyVa entryPoint entryInExecutable imageBase "
    "sectionAlignment fileAlignment sizeOfImage sizeOfHeaders checksum numberOfRvaAndSizes "
    "directories sectionCount sections maxSectionEntropy textSectionEntropy textSectionName "
    "exeSectionCount rwxSectionCount wxSectionCount imports importedDlls importedFunctions "
    "importCount suspiciousImportCount suspiciousImports exports exportCount hasTls hasResources "
    "hasDebug hasRelocations signed certificateSize signatureVerified overlay richHeader packer "
    "suspiciousSectionNames debugSymbols anomalies warnings parseWarnings\n"
    "pe.directories[]: name rva size\n"
    "pe.sections[]: index name virtualSize virtualAddress rawSize rawPointer characteristics "
    "executable readable writable code initializedData rwx wx entropy entropyBytes rawToVirtualRatio "
    "packer\n"
    "pe.imports[]: dll functions\n"
    "pe.overlay: offset size ratio\n"
    "pe.packer: suspected names suspiciousSectionNames\n"
    "elf: format ok bits littleEndian type typeName machine machineName version entry flags ehsize "
    "phentsize phnum shentsize shnum shstrndx interpreter static pie programHeaders loadSegmentCount "
    "rwxSegmentCount executableStack sections sectionCount rwxSectionCount textSectionName "
    "textSectionEntropy maxSectionEntropy needed buildId stripped signed signatureVerified upx packer"
    " entryInExecutable anomalies warnings parseWarnings\n"
    "elf.programHeaders[]: type flags offset vaddr filesz memsz align load executable writable "
    "readable\n"
    "elf.sections[]: index nameOffset type flags address offset size name entropy executable writable"
    " alloc rwx\n"
    "elf.packer: suspected names suspiciousSectionNames\n"
    "macho: format ok fat bits littleEndian cputype cpusubtype cpuName filetype filetypeName "
    "isExecutable isDylib flags pie noHeapExecution allowStackExecution ncmds sizeofcmds segments "
    "segmentCount rwxSegmentCount textSectionEntropy dylibs imports importCount rpaths "
    "dyldEnvironment suspiciousDylibs signed adhocSignature entitlements entitlementCount "
    "dangerousEntitlements dangerousEntitlementCount signatureVerified signatureOffset signatureSize "
    "encrypted entryOffset platform minOs uuid offset size warnings anomalies sliceCount "
    "architectures slices\n"
    "macho.segments[]: name vmaddr vmsize fileoff filesize maxprot initprot executable writable rwx "
    "sections slice cpuName\n"
    "macho.segments[].sections[]: name segment address size offset flags entropy\n"
    "macho.slices[]: cpuName offset size signed encrypted rwxSegmentCount\n"
    "zip: format ok prefixBytes zip64 entryCount declaredEntryCount comment names totalUncompressed "
    "totalCompressed compressionRatio zipBomb isOoxml ooxmlKind macros macroCount "
    "externalRelationships externalTemplateRelationships embeddedExecutables pathTraversal "
    "encryptedEntries executableEntries hasExecutableContent warnings\n"
    "gzip: format ok originalName decompressedSize declaredSize oversized bomb warnings\n"
    "tar: format ok entryCount pathTraversal warnings\n"
    "ooxml: kind macroCount macroModules externalRelationshipCount externalRelationships "
    "externalTemplateCount externalTemplates embeddedExecutableCount\n"
    "pdf: format ok version headerOffset truncated counts hasJavaScript openActionWithJavaScript "
    "decompressed suspiciousDecompressedJavaScript javascriptIndicators obfuscationScore embeddedName"
    " embeddedExecutable pages objectCount linearized hasXref hasTrailer signed signatureVerified "
    "encrypted anomalies warnings\n"
    "pdf.counts: JavaScript JS OpenAction AdditionalActions Launch EmbeddedFile URI AcroForm XFA "
    "ObjStm Encrypt ASCIIHexDecode ASCII85Decode FlateDecode Sig ByteRange\n"
    "pdf.decompressed: streamCount bytes javaScript suspiciousJavaScript indicators\n"
    "pdf.decompressed.indicators: eval unescape fromCharCode appLaunchURL exportDataObject\n"
    "pdf.javascriptIndicators: eval unescape fromCharCode appLaunchURL exportDataObject hexString\n"
    "ole: format ok sectorSize miniSectorSize miniStreamCutoff sectorCount fatEntries "
    "directoryEntries streams streamCount paths kind macroStorage macroModuleNames macroCount "
    "embeddedObjects hasVbaProject signed signatureVerified anomalies warnings\n"
    "ole.streams[]: name path size type\n"
    "script: format ok language encoding bytes truncated lines maxLineLength entropy asciiRatio "
    "backtickCount caretCount base64Blobs encodedPayloads encodedIndicatorIds encodedIndicatorCount "
    "encodedUrlCount encodedDomainCount indicators indicatorIds autoexec criticalCount highCount "
    "obfuscationScore hasRightToLeftOverride signed signatureVerified anomalies warnings\n"
    "script.encodedPayloads[]: kind encodedLength decodedBytes printableRatio indicators urls domains\n"
    "script.indicators[]: id severity count matches\n";

std::vector<schemaGroup> parseGroups(std::string_view text) {
  std::vector<schemaGroup> groups;
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    schemaGroup g{std::string(line.substr(0, colon)), {}};
    std::string_view keys = line.substr(colon + 2);
    while (!keys.empty()) {
      size_t blank = keys.find(' ');
      if (blank != 0) g.keys.emplace_back(keys.substr(0, blank));
      keys = blank == std::string_view::npos ? std::string_view() : keys.substr(blank + 1);
    }
    groups.push_back(std::move(g));
  }
  return groups;
}

}  // namespace

std::string_view factsSchemaText() { return kSchemaText; }

const std::vector<schemaGroup>& factsSchema() {
  static const std::vector<schemaGroup> groups = parseGroups(kSchemaText);
  return groups;
}

const std::set<std::string, std::less<>>& factPaths() {
  static const std::set<std::string, std::less<>> paths = [] {
    std::set<std::string, std::less<>> s;
    for (const schemaGroup& g : factsSchema()) {
      s.insert(g.name);
      for (const std::string& k : g.keys) s.insert(g.name + "." + k);
    }
    return s;
  }();
  return paths;
}

bool isFactPath(std::string_view path) { return factPaths().contains(path); }

}  // namespace engine
