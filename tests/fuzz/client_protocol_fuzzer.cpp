// libFuzzer target: every reply and notification parser of the client protocol, fed untrusted text. The
// first byte picks the parser and how the rest becomes text (UTF-8 with any damage, or raw UTF-16 units
// with lone surrogates); each parse must yield a value within its bounds or raise EOleException, and
// nothing else: any other exception, a crash or a hang is a finding.

#include "skype/client_protocol.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace clientprotocol;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

QString TextOf(const std::uint8_t* data, std::size_t size, bool utf16) {
  if (!utf16) return QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  return QString(reinterpret_cast<const QChar*>(data), static_cast<qsizetype>(size / 2));
}

void Parse(unsigned parser, const QString& text) {
  switch (parser % 11) {
    case 0: parseNameReply(text); break;
    case 1: {
      const int version = parseProtocolReply(7, text);
      Check(version >= 1 && version <= 7);
      break;
    }
    case 2: Check(parseActiveCallsReply(text).size() <= static_cast<std::size_t>(MaxCount)); break;
    case 3: parseStatusReply(5, text); break;
    case 4: parsePartnerDisplayNameReply(-5, text); break;
    case 5: {
      const int count = parseParticipantCountReply(5, text);
      Check(count >= 0 && count <= MaxCount);
      break;
    }
    case 6: parseParticipantReply(5, 2, text); break;
    case 7: checkAlterReply(QStringLiteral("ALTER CALL 5 SET_OUTPUT PORT=\"4000\""), text); break;
    case 8:
      parseNotification(text);
      if (const auto word = parseClientState(text)) Check(!word->isEmpty() && word->size() <= MaxStateWordLength);
      break;
    case 9: {
      if (const auto id = parseCallId(text)) Check(parseCallId(QString::number(*id)) == id);
      break;
    }
    default: {
      if (const auto count = parseCount(text)) Check(*count >= 0 && *count <= MaxCount);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned selector = data[0];
  const QString text = TextOf(data + 1, size - 1, (selector & 0x80) != 0);
  try {
    Parse(selector & 0x7F, text);
  } catch (const EOleException&) {
    // The one allowed failure: a clear error.
  }
  return 0;
}
