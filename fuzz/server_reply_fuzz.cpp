// Arbitrary bytes as the mail server's answer to the transfer client: the
// answer line of an upload acknowledgement or of a download header, and the
// log-on reply with its checkpoints, read by a client in a temporary folder with no connection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "transfer/socket_commander.h"

using namespace zintar;

namespace {

// Reaches the client's answer-line reader.
struct Client : socketCommander {
    Client() : socketCommander(std::weak_ptr<socketCommandDelegate>()) {}
    using socketCommander::answerLine;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (fuzz::dataRoot().empty()) return 0;
    static auto& client =
        *new std::shared_ptr<Client>(std::make_shared<Client>());  // kept to the end
    Bytes reply(data, data + size);
    auto line = Client::answerLine(reply);
    if (line) {
        if (line->find("\r\n") != std::string::npos) abort();
        client->parseSendAck(*line);
        client->parseIncomingHeader(*line);
    }
    std::string text(reply.begin(), reply.end());
    if (!client->parseLoginReply(text)) {
        auto c = client->checkPoints();
        if (c.server || c.client || c.emails || c.previousSum || c.iniSum) abort();
    }
    return 0;
}
