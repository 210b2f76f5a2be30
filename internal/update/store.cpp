/*
 * Keeps the release state on disk and works out from it what is installed. The slot does not store
 * the version in the clear: Commit, active and prune open its signed notice again to learn it.
 * Commit turns a trial slot into a committed one, while rollback puts Previous back or removes the
 * record, and folders are pruned after that. Failures live in a second record that rollback
 * appends to and Unreported marks, and that pruning does not touch.
 */
#include "internal/update/store.h"

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/protocol/signed.h"
#include "internal/update/records.h"

namespace update {
namespace {

// Verifies the notice and decodes its manifest into manifest, then checks it;
// the manifest keeps what was decoded even when a check fails.
base::Status openInto(const base::PublicKey& key, std::string_view payload, std::string_view signature,
                      Manifest& manifest) {
  if (auto opened = protocol::OpenSigned(key, protocol::kReleaseContext, payload, signature, manifest); !opened) {
    return opened;
  }
  return checkManifest(manifest);
}

// The rollback records; a missing or unreadable file counts as none.
std::vector<Failure> readFailures(const std::string& path) {
  std::vector<Failure> failures;
  // A decode that fails midway may have filled part of the list, so it is emptied.
  if (auto found = read(path, failures); !found) failures.clear();
  return failures;
}

}  // namespace

const base::Error& ErrNewVersion() {
  static const base::Error error("hay una versión nueva por iniciar");
  return error;
}

base::Result<Store> New(std::string folder, std::string_view keySetting) {
  if (keySetting.empty()) return base::Fail("este binario no trae clave de actualización");
  auto der = base::Base64Decode(keySetting);
  if (!der) return std::unexpected(der.error());
  auto key = base::ParsePKIXPublicKey(*der);
  if (!key) return std::unexpected(key.error());
  if (key->algorithm != base::KeyAlgorithm::Ed25519) return base::Fail("la clave de actualización no es Ed25519");
  return Store{.Dir = std::move(folder), .Key = key->ed25519, .Log = base::DiscardLog()};
}

std::string Store::slotPath() const { return Dir + "/slot.json"; }
std::string Store::failedPath() const { return Dir + "/failed.json"; }
// The folder name is the version itself; prune relies on this when it compares names with manifest
// versions.
std::string Store::binary(std::string_view version) const { return Dir + "/" + std::string(version) + "/vantor-agent"; }

void Store::log(const std::string& message) const {
  if (Log) Log(message);
}

base::Result<Manifest> Store::Open(std::string_view payload, std::string_view signature) const {
  Manifest manifest;
  if (auto opened = openInto(Key, payload, signature, manifest); !opened) return std::unexpected(opened.error());
  return manifest;
}

base::Result<bool> Store::Commit(std::string_view version) const {
  slot installed;
  auto found = read(slotPath(), installed);
  if (!found) return std::unexpected(found.error());
  if (!*found || !installed.Trial) return false;
  auto manifest = Open(installed.Release.Payload, installed.Release.Signature);
  if (!manifest) return std::unexpected(manifest.error());
  if (manifest->Version != version) return false;
  // Previous stays in the record after the commit, so a later rollback of this release can still
  // return to it.
  installed.Trial = false;
  if (auto written = write(slotPath(), installed); !written) return std::unexpected(written.error());
  return true;
}

bool Store::Failed(std::string_view version) const {
  for (const Failure& failure : readFailures(failedPath())) {
    if (failure.Version == version) return true;
  }
  return false;
}

std::vector<Failure> Store::Unreported() const {
  std::vector<Failure> failures = readFailures(failedPath());
  std::vector<Failure> fresh;
  for (Failure& failure : failures) {
    if (failure.Reported) continue;
    // Copied before it is marked, so the caller receives Reported as false.
    fresh.push_back(failure);
    failure.Reported = true;
  }
  // If this write fails, the same failures come back on the next call: reported twice rather than
  // lost.
  if (!fresh.empty()) (void)write(failedPath(), failures);
  return fresh;
}

activeRelease Store::active() const {
  activeRelease found;
  slot installed;
  auto read_slot = read(slotPath(), installed);
  if (!read_slot) {
    // An empty slot, unlike none, tells the caller that a record exists but could not be read. It
    // also drops whatever was half decoded.
    found.installed = slot{};
    found.status = std::unexpected(read_slot.error());
    return found;
  }
  if (!*read_slot) return found;
  found.installed = installed;
  // openInto rather than Open: found.manifest then keeps what was decoded even when a check fails,
  // so a caller can still name the release.
  if (auto opened = openInto(Key, installed.Release.Payload, installed.Release.Signature, found.manifest); !opened) {
    found.status = opened;
    return found;
  }
  auto hash = base::Sha256FileHex(binary(found.manifest.Version));
  if (!hash) {
    found.status = std::unexpected(hash.error());
  } else if (*hash != found.manifest.SHA256) {
    found.status = base::Fail("el binario de la versión fue modificado");
  }
  return found;
}

bool Store::rollback(const std::optional<slot>& installed, std::string_view version, std::string_view reason) const {
  log("reversión de " + std::string(version) + ": " + std::string(reason));
  // The failure is recorded before the slot changes, so an interruption in between does not lose
  // the reason.
  if (!version.empty()) {
    std::vector<Failure> failures = readFailures(failedPath());
    failures.push_back({.Version = std::string(version), .Reason = std::string(reason)});
    (void)write(failedPath(), failures);
  }
  if (installed && installed->Previous) {
    slot restored{.Release = *installed->Previous};
    // A slot restored this way is committed and has no Previous. If it cannot be written, control
    // falls through to removing the record.
    if (write(slotPath(), restored)) {
      prune(&restored);
      return true;
    }
  }
  std::error_code removal;
  // A record that is already missing sets no error, so that counts as success.
  std::filesystem::remove(slotPath(), removal);
  prune(nullptr);
  return !removal;
}

void Store::prune(const slot* kept) const {
  std::set<std::string> keep;
  if (kept != nullptr) {
    for (const protocol::Envelope* notice : {&kept->Release, kept->Previous ? &*kept->Previous : nullptr}) {
      if (notice == nullptr) continue;
      if (auto manifest = Open(notice->Payload, notice->Signature)) keep.insert(manifest->Version);
    }
  }
  std::error_code error;
  // Collected first and removed afterwards, because deleting entries during the iteration leaves
  // it unspecified what the iterator sees.
  std::vector<std::filesystem::path> doomed;
  for (auto it = std::filesystem::directory_iterator(Dir, error); !error && it != std::filesystem::directory_iterator();
       it.increment(error)) {
    std::error_code kind_error;
    // is_directory follows links, hence the second test; plain files such as failed.json are left
    // alone.
    if (!it->is_directory(kind_error) || it->is_symlink(kind_error)) continue;
    if (!keep.contains(it->path().filename().string())) doomed.push_back(it->path());
  }
  for (const auto& folder : doomed) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

}  // namespace update
