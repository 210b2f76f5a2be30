// "updateDefinitions": fetches the console's newest definitions package
// beside the working agent, which adopts it from the folder on its own.
#include <algorithm>

#include "internal/agent/definitions_driver.h"
#include "internal/agent/state.h"
#include "internal/base/errno_error.h"
#include "internal/base/http_client.h"
#include "internal/definitions/download.h"
#include "internal/definitions/store.h"
#include "internal/localapi/local_policy.h"
#include "internal/localapi/service.h"
#include "internal/localapi/service_answers.h"

namespace localapi {

namespace {

// Shorter than the 50 s that Call allows for a whole exchange, so a client can still receive the
// answer about a download that timed out.
constexpr auto kDownloadTime = std::chrono::seconds(40);

}  // namespace

Response LocalService::updateDefinitions(const base::Context& context, const Peer& peer) {
  // Ordinary users contend on their own mutex, so their downloads never keep mu_ from an
  // administrator. A held mutex is answered as busy at once instead of being waited for.
  std::unique_lock lock(peer.Admin ? mu_ : userDefinitions_, std::try_to_lock);
  if (!lock) return busy();

  definitions::Source source{.Server = DefaultServer};
  std::optional<protocol::DefinitionsStatus> current;
  // An enrolled state gives the server, the token and the current status. When its file is
  // missing, the local state gives the status alone, with the default server and no token. Any
  // other load error is refused.
  if (auto loaded = agent::Load(StatePath); loaded) {
    source.Server = loaded->Server;
    source.Token = loaded->AgentToken;
    current = loaded->Definitions;
  } else if (!base::IsNotExist(loaded.error())) {
    return refusal("failed", kUnreadableState);
  } else if (auto local = agent::Load(LocalStatePath(StatePath)); local) {
    current = local->Definitions;
  }

  Response answer{.OK = true, .Definitions = current};
  auto key = DefinitionsKey();
  if (!key) {
    answer.OK = false;
    answer.Code = "failed";
    answer.Message = key.error().message();
    return answer;
  }
  // Loaded takes the higher sequence: 12 embedded and 15 recorded give 15; with nothing recorded
  // it is 12.
  const definitions::Checks checks{
      .Key = *key, .AgentVersion = Version, .Loaded = std::max(EmbeddedSequence, current ? current->Sequence : 0)};
  const base::http::Client client(base::http::ClientOptions{.timeout = kDownloadTime});
  // source only points to the client, which must therefore outlive the download.
  source.Client = &client;
  auto downloaded = definitions::Download(base::WithTimeout(context, kDownloadTime), source, checks);
  base::Status saved;
  // A successful download may still hold no package. Then saved keeps its initial success, and the
  // answer goes out with the current status and Updated unset.
  if (downloaded && *downloaded) {
    // An administrator's download may run beside an ordinary user's.
    std::lock_guard one(saving_);
    saved = definitions::Store{.Dir = agent::DefinitionsDir(StatePath)}.Save(**downloaded);
  }
  if (!downloaded || !saved) {
    const std::string text = (!downloaded ? downloaded.error() : saved.error()).message();
    answer.OK = false;
    answer.Code = "failed";
    answer.Message = "definiciones rechazadas: " + text;
    // The previous status stays in the answer, with only its error replaced.
    if (answer.Definitions) answer.Definitions->Error = text;
    return answer;
  }
  if (!*downloaded) return answer;
  const definitions::Manifest& manifest = (*downloaded)->Manifest();
  answer.Updated = true;
  answer.Definitions = protocol::DefinitionsStatus{.Version = manifest.Version,
                                                   .Sequence = manifest.Sequence,
                                                   .LoadedAt = base::Time::Now().UTC(),
                                                   .Source = "downloaded"};
  answer.Message = "definiciones verificadas; el agente las carga en unos segundos";
  return answer;
}

}  // namespace localapi
