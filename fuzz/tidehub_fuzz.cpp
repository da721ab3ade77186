// Arbitrary bytes as a reply from the Tidehub access point: the header, the cut
// of further frames, then every reply reader over the same body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "link/tidehub_protocol.h"

using namespace zintar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes reply(data, data + size);
    replyHeader(reply);
    Bytes body = responseData(reply);
    if (body.empty() || body.back() != 0) abort();  // the parser relies on the 0 byte
    if (body.size() > reply.size() + 1) abort();
    TidehubInfoReply info = readInfoReply(body);
    if (info.first) parseFirst(*info.first);
    TidehubStatusReply status = readStatusReply(body);
    if (status.rebootNeeded) leadingInt(*status.rebootNeeded);
    if (status.connState) leadingInt(*status.connState);
    if (status.devState) leadingInt(*status.devState);
    TidehubDiagReply diag = readDiagReply(body);
    if (diag.ss) leadingInt(*diag.ss);
    if (diag.cs) leadingInt(*diag.cs);
    for (const auto& var : readConfigReply(body)) leadingInt(var.value);
    return 0;
}
