// The client protocol's parsers take untrusted text: each case gives a reply and either the value it must
// yield or a part of the message of the EOleException it must raise.

#include "skype/client_protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

using namespace clientprotocol;

namespace {

// "= <value>" for a parse that succeeds, "! <message>" for one that raises EOleException.
std::string outcome(const std::function<QString()>& parse) {
  // Only EOleException is turned into text here. An exception of another type passes through to
  // the test framework and fails the test, which is how the cases notice a parser raising the
  // wrong kind of error.
  try {
    return "= " + parse().toStdString();
  } catch (const EOleException& e) {
    // The "! " prefix has the same length as "= ", so a test can read the kind of outcome from the
    // first character and cut the rest at position 2.
    return std::string("! ") + e.what();
  }
}

// One row of the reply table. The call id, index or version that was asked for is fixed inside the
// parse function, so a row needs just the reply, and a reply about another call becomes an error
// case.
struct ReplyCase {
  const char* name;
  std::function<QString(const QString&)> parse;
  QString reply;
  std::string expected;  // "= value" exactly, or "! part of the message"
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReplyCase. Without it a failing row would be shown as the raw bytes of the struct.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// Asks as if for call 5, so a reply naming call 6 has to be refused. The status is printed as an
// unsigned number, which is why the rows with an unknown word expect 4294967295.
QString status5(const QString& r) { return QString::number(parseStatusReply(5, r)); }
QString partner5(const QString& r) { return parsePartnerDisplayNameReply(5, r); }
QString count5(const QString& r) { return QString::number(parseParticipantCountReply(5, r)); }
// Both numbers are checked against the reply: call 5 and participant 2. What comes back is the
// display name alone, without the handle or the status.
QString participant5of2(const QString& r) { return parseParticipantReply(5, 2, r); }
// The 7 is the version asked for and also the highest one taken: "PROTOCOL 5" yields 5, while 8
// and 0 are refused.
QString protocol7(const QString& r) { return QString::number(parseProtocolReply(7, r)); }
// A name reply has two good outcomes. "ERROR 68" counts as a value, "refused", while another error
// such as "ERROR 2 Unknown command" raises.
QString name(const QString& r) { return parseNameReply(r) == NameOutcome::Accepted ? "accepted" : "refused"; }
// Joins the ids in the order they came, with a bare comma, so "CALLS 9, 5, -7" reads "9,5,-7". The
// missing blank tells the parsed result from a copy of the reply.
QString calls(const QString& r) {
  QStringList ids;
  for (const auto id : parseActiveCallsReply(r)) ids << QString::number(id);
  return ids.join(u',');
}
// Serves both as the command that was sent and as the one reply that is accepted for it, since a
// client confirms an ALTER by echoing it.
const QString MicCommand = QStringLiteral("ALTER CALL 5 SET_CAPTURE_MIC PORT=\"4000\"");
// The check has no result to show; returning from it at all is the success, and "ok" stands for
// that.
QString alterMic(const QString& r) {
  checkAlterReply(MicCommand, r);
  return QStringLiteral("ok");
}

// Builds a list reply of a chosen length: idList(3) is "CALLS 1, 2, 3". The rows at and over the
// cap use 10,000 and 10,001 ids, and the expected value is made from the same text by dropping the
// six characters of "CALLS " and the blanks after the commas.
QString idList(int count) {
  QStringList ids;
  for (int i = 1; i <= count; ++i) ids << QString::number(i);
  return "CALLS " + ids.join(u", ");
}

// Each character is one byte in UTF-8, so with the words before it the reply stays far below the
// limit of 1 MiB, or 1,048,576 bytes.
const QString LongName(100'000, u'n');

// Holds no state of its own, so rows cannot influence each other; each becomes a test of its own
// with its row as parameter.
class ReplyTable : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTable, YieldsTheValueOrRaises) {
  const ReplyCase& c = GetParam();
  const std::string got = outcome([&] { return c.parse(c.reply); });
  // A value must match to the last character, blanks included. For an error the "! " is cut off
  // and the rest may stand anywhere in the message, so a row can name just the reason and leave
  // out the command and the quoted reply.
  if (c.expected.rfind("= ", 0) == 0)
    EXPECT_EQ(got, c.expected);
  else
    EXPECT_NE(got.find(c.expected.substr(2)), std::string::npos) << got;
  // The search above would also be content with a value that happens to contain the expected
  // message, such as "= Invalid call id". Comparing the first characters makes sure that an
  // expected error was really raised.
  EXPECT_EQ(got.substr(0, 1), c.expected.substr(0, 1)) << got;
}

// The names given at the end become parts of test names, so they must be unique and hold only
// letters, digits and underscores. Several rows sit right at a limit: 4294967301 is 2^32 + 5 and
// would turn into the expected id 5 if it were cut to 32 bits, and 2147483648 is one more than a
// signed 32-bit id can hold. In the partner rows the first blank after the property separates and
// the others belong to the name.
INSTANTIATE_TEST_SUITE_P(
    ClientProtocol, ReplyTable,
    testing::Values(
        ReplyCase{"status", status5, "CALL 5 STATUS INPROGRESS", "= 5"},
        ReplyCase{"status_last_word", status5, "CALL 5 STATUS TRANSFERRED", "= 22"},
        ReplyCase{"status_unknown_word", status5, "CALL 5 STATUS WAITING_REDIAL", "= 4294967295"},
        ReplyCase{"status_word_case_matters", status5, "CALL 5 STATUS inprogress", "= 4294967295"},
        ReplyCase{"status_wrong_id", status5, "CALL 6 STATUS INPROGRESS", "! (wrong call id)"},
        ReplyCase{"status_missing_word", status5, "CALL 5 STATUS", "! (missing status word)"},
        ReplyCase{"status_trailing_blank", status5, "CALL 5 STATUS ", "! (missing status word)"},
        ReplyCase{"status_two_words", status5, "CALL 5 STATUS IN PROGRESS", "! (unexpected text at the end)"},
        ReplyCase{"status_wrong_property", status5, "CALL 5 PARTNER_DISPNAME Anna", "! (wrong or missing property)"},
        ReplyCase{"status_id_not_decimal", status5, "CALL 5x STATUS INPROGRESS", "! (call id is not a 32-bit decimal)"},
        ReplyCase{"status_id_too_big", status5, "CALL 4294967301 STATUS INPROGRESS", "! (call id is not a 32-bit"},
        ReplyCase{"status_double_blank", status5, "CALL  5 STATUS INPROGRESS", "! (missing call id)"},
        ReplyCase{"status_lower_case", status5, "call 5 status INPROGRESS", "! (not a CALL reply)"},
        ReplyCase{"status_empty", status5, "", "! (not a CALL reply)"},
        ReplyCase{"status_error_text", status5, "ERROR 11 Invalid call id", "! Invalid call id"},
        ReplyCase{"status_error_without_text", status5, "ERROR 11", "! answered \"GET CALL 5 STATUS\" with error 11"},
        ReplyCase{"status_error_without_code", status5, "ERROR Invalid call id", "! (ERROR without a numeric code)"},
        ReplyCase{"status_two_lines", status5, "CALL 5 STATUS INPROGRESS\nCALL 5 STATUS FINISHED",
                  "! (more than one line)"},
        ReplyCase{"partner", partner5, "CALL 5 PARTNER_DISPNAME Anna Berg", "= Anna Berg"},
        ReplyCase{"partner_empty_with_blank", partner5, "CALL 5 PARTNER_DISPNAME ", "= "},
        ReplyCase{"partner_empty", partner5, "CALL 5 PARTNER_DISPNAME", "= "},
        ReplyCase{"partner_blanks_kept", partner5, "CALL 5 PARTNER_DISPNAME  two  blanks ", "=  two  blanks "},
        ReplyCase{"partner_unicode", partner5, QString::fromUtf8("CALL 5 PARTNER_DISPNAME Zoë 李"),
                  "= " + std::string("Zoë 李")},
        ReplyCase{"partner_100000_characters", partner5, "CALL 5 PARTNER_DISPNAME " + LongName,
                  "= " + LongName.toStdString()},
        ReplyCase{"partner_over_1_MiB", partner5, "CALL 5 PARTNER_DISPNAME " + QString(1 << 20, u'n'),
                  "! (longer than 1 MiB)"},
        // 400,000 characters of three UTF-8 bytes each: under the limit in characters, over it in bytes.
        ReplyCase{"partner_over_1_MiB_in_bytes", partner5, "CALL 5 PARTNER_DISPNAME " + QString(400'000, u'€'),
                  "! (longer than 1 MiB)"},
        ReplyCase{"partner_wrong_id", partner5, "CALL -5 PARTNER_DISPNAME Anna", "! (wrong call id)"},
        ReplyCase{"count", count5, "CALL 5 CONF_PARTICIPANTS_COUNT 2", "= 2"},
        ReplyCase{"count_zero", count5, "CALL 5 CONF_PARTICIPANTS_COUNT 0", "= 0"},
        ReplyCase{"count_at_cap", count5, "CALL 5 CONF_PARTICIPANTS_COUNT 10000", "= 10000"},
        ReplyCase{"count_over_cap", count5, "CALL 5 CONF_PARTICIPANTS_COUNT 10001", "! (count is not a decimal"},
        ReplyCase{"count_a_million", count5, "CALL 5 CONF_PARTICIPANTS_COUNT 1000000", "! (count is not a decimal"},
        ReplyCase{"count_negative", count5, "CALL 5 CONF_PARTICIPANTS_COUNT -1", "! (count is not a decimal"},
        ReplyCase{"count_not_a_number", count5, "CALL 5 CONF_PARTICIPANTS_COUNT two", "! (count is not a decimal"},
        ReplyCase{"count_missing", count5, "CALL 5 CONF_PARTICIPANTS_COUNT", "! (missing count)"},
        ReplyCase{"count_two_numbers", count5, "CALL 5 CONF_PARTICIPANTS_COUNT 2 3", "! (unexpected text"},
        ReplyCase{"participant", participant5of2, "CALL 5 CONF_PARTICIPANT 2 carl PSTN INPROGRESS Carl Dahl",
                  "= Carl Dahl"},
        ReplyCase{"participant_empty_name", participant5of2, "CALL 5 CONF_PARTICIPANT 2 carl PSTN INPROGRESS", "= "},
        ReplyCase{"participant_empty_name_blank", participant5of2, "CALL 5 CONF_PARTICIPANT 2 carl PSTN INPROGRESS ",
                  "= "},
        ReplyCase{"participant_wrong_index", participant5of2, "CALL 5 CONF_PARTICIPANT 1 carl PSTN INPROGRESS Carl",
                  "! (wrong participant index)"},
        ReplyCase{"participant_index_not_number", participant5of2, "CALL 5 CONF_PARTICIPANT two carl PSTN INPROGRESS",
                  "! (wrong participant index)"},
        ReplyCase{"participant_no_index", participant5of2, "CALL 5 CONF_PARTICIPANT", "! (missing participant index)"},
        ReplyCase{"participant_no_handle", participant5of2, "CALL 5 CONF_PARTICIPANT 2", "! (missing participant handle)"},
        ReplyCase{"participant_no_status", participant5of2, "CALL 5 CONF_PARTICIPANT 2 carl PSTN",
                  "! (missing participant status)"},
        ReplyCase{"participant_wrong_call", participant5of2, "CALL 6 CONF_PARTICIPANT 2 carl PSTN INPROGRESS Carl",
                  "! (wrong call id)"},
        ReplyCase{"calls_none", calls, "CALLS", "= "},
        ReplyCase{"calls_one", calls, "CALLS 5", "= 5"},
        ReplyCase{"calls_in_order", calls, "CALLS 9, 5, -7", "= 9,5,-7"},
        ReplyCase{"calls_at_cap", calls, idList(10'000), "= " + idList(10'000).mid(6).replace(", ", ",").toStdString()},
        ReplyCase{"calls_over_cap", calls, idList(10'001), "! (more than 10000 calls)"},
        ReplyCase{"calls_no_blank", calls, "CALLS 5,6", "! (a call id is not a 32-bit decimal)"},
        ReplyCase{"calls_trailing_separator", calls, "CALLS 5, ", "! (a call id is not a 32-bit decimal)"},
        ReplyCase{"calls_blank_only", calls, "CALLS ", "! (a call id is not a 32-bit decimal)"},
        ReplyCase{"calls_id_too_big", calls, "CALLS 5, 2147483648", "! (a call id is not a 32-bit decimal)"},
        ReplyCase{"calls_wrong_reply", calls, "CALL 5", "! (not a CALLS reply)"},
        ReplyCase{"calls_glued", calls, "CALLS5", "! (not a CALLS reply)"},
        ReplyCase{"calls_error", calls, "ERROR 68 Access denied", "! Access denied"},
        ReplyCase{"protocol", protocol7, "PROTOCOL 7", "= 7"},
        ReplyCase{"protocol_lower", protocol7, "PROTOCOL 5", "= 5"},
        ReplyCase{"protocol_higher_than_asked", protocol7, "PROTOCOL 8", "! (version is not a decimal"},
        ReplyCase{"protocol_zero", protocol7, "PROTOCOL 0", "! (version is not a decimal"},
        ReplyCase{"protocol_missing", protocol7, "PROTOCOL", "! (missing version)"},
        ReplyCase{"protocol_wrong_reply", protocol7, "OK", "! (not a PROTOCOL reply)"},
        ReplyCase{"name_ok", name, "OK", "= accepted"},
        ReplyCase{"name_refused", name, "ERROR 68 Access denied", "= refused"},
        ReplyCase{"name_refused_without_text", name, "ERROR 68", "= refused"},
        ReplyCase{"name_other_error", name, "ERROR 2 Unknown command", "! Unknown command"},
        ReplyCase{"name_ok_blank", name, "OK ", "! (neither OK nor ERROR)"},
        ReplyCase{"name_empty", name, "", "! (neither OK nor ERROR)"},
        ReplyCase{"alter_echo", alterMic, MicCommand, "= ok"},
        ReplyCase{"alter_other_port", alterMic, "ALTER CALL 5 SET_CAPTURE_MIC PORT=\"4001\"",
                  "! (not the command echoed)"},
        ReplyCase{"alter_ok", alterMic, "OK", "! (not the command echoed)"},
        ReplyCase{"alter_error", alterMic, "ERROR 71 Invalid value", "! Invalid value"}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// An ERROR reply raises an error whose message is exactly the error's text, whatever the command.
TEST(ClientProtocol, ErrorReplyMessageIsItsText) {
  // Compares the whole message, where the table looks for a part of it: "ERROR 11 " must be gone
  // and nothing may be put around the text.
  EXPECT_EQ(outcome([] { return status5("ERROR 11 Invalid call id"); }), "! Invalid call id");
  EXPECT_EQ(outcome([] { return calls("ERROR 68 Access denied"); }), "! Access denied");
  EXPECT_EQ(outcome([] { return name("ERROR 2 Unknown command"); }), "! Unknown command");
  // A colon inside the text is kept, so the message may not be split at it.
  EXPECT_EQ(outcome([] { return alterMic("ERROR 71 Invalid value: PORT"); }), "! Invalid value: PORT");
}

// The message has to carry three things: the command that was asked, the reason in brackets and
// the reply itself. The parser gets no command text, so it has to form the command from the id it
// was given, here 5, and not from the 6 in the reply.
TEST(ClientProtocol, MalformedReplyMessageNamesCommandAndQuotesReply) {
  EXPECT_EQ(outcome([] { return status5("CALL 6 STATUS INPROGRESS"); }),
            "! The call client's reply to \"GET CALL 5 STATUS\" is malformed (wrong call id): "
            "\"CALL 6 STATUS INPROGRESS\"");
  // The name alone fills 1 MiB, so the words before it push the reply over the limit and the parse
  // raises.
  const std::string longOne = outcome([] { return partner5("CALL 5 PARTNER_DISPNAME " + QString(1 << 20, u'n')); });
  // The bound covers the whole outcome, with its "! " and the quoted command, and not just the
  // piece of the reply.
  EXPECT_LT(longOne.size(), 300u) << "only the start of a long reply is quoted";
  // The dots must come directly before the closing quote, which shows that the quoted reply was
  // cut and that the quote is still closed.
  EXPECT_NE(longOne.find("...\""), std::string::npos);
}

// parseCallId reports bad text by an empty optional and does not raise; the reply parsers are the
// ones that turn this into an error.
TEST(ClientProtocol, CallIds) {
  // Covers both ends of the signed 32-bit range and the first number beyond each. The lowest value
  // is written as -2147483647 - 1 because 2147483648 does not fit an int, so a plain minus sign
  // would apply to a wider literal. Leading zeros are taken ("007" is 7), but a plus sign, blanks
  // and the full-width digit are not, although Unicode counts the last as a decimal digit.
  const std::vector<std::pair<QString, std::optional<std::int32_t>>> cases = {
      {"0", 0},           {"5", 5},           {"-1", -1},         {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},       {"007", 7},         {"", std::nullopt},
      {"-", std::nullopt}, {"+5", std::nullopt}, {" 5", std::nullopt}, {"5 ", std::nullopt},
      {"2147483648", std::nullopt},           {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"1e3", std::nullopt}, {"0x10", std::nullopt},
      {QString::fromUtf8("５"), std::nullopt},  {"--5", std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseCallId(text), expected) << text.toStdString();
}

TEST(ClientProtocol, CallStatusWordsHaveTheirValues) {
  // The position of a word is its expected value: INPROGRESS is at 5 and TRANSFERRED at 22. A word
  // put in anywhere but at the end would shift the values of all that follow.
  const char* words[] = {"UNPLACED", "ROUTING", "EARLYMEDIA", "FAILED", "RINGING", "INPROGRESS",
                         "ONHOLD", "FINISHED", "MISSED", "REFUSED", "BUSY", "CANCELLED",
                         "LOCALHOLD", "REMOTEHOLD", "VM_BUFFERING_GREETING", "VM_PLAYING_GREETING",
                         "VM_RECORDING", "VM_UPLOADING", "VM_SENT", "VM_CANCELLED", "VM_FAILED",
                         "TRANSFERRING", "TRANSFERRED"};
  for (TCallStatus value = 0; value < std::size(words); ++value)
    EXPECT_EQ(callStatusFromWord(QString::fromLatin1(words[value])), value) << words[value];
  // Words that are not known give a value of their own and no error, so a client with newer words
  // can still be read. The match is exact: lower case or a blank at the end makes a word unknown.
  for (const char* unknown : {"", "inprogress", "IN PROGRESS", "WAITING_REDIAL", "INPROGRESS "})
    EXPECT_EQ(callStatusFromWord(QString::fromLatin1(unknown)), callstatus::Unknown) << unknown;
}

TEST(ClientProtocol, AttachmentStatusTexts) {
  // 5 is the first number past the named ones. It, 1000 and the largest 32-bit value must all fall
  // back to "Unknown", so a number from outside can be turned into text without a range check
  // first.
  const std::vector<std::pair<TAttachmentStatus, QString>> cases = {
      {0, "Success"},      {1, "Pending Authorization"}, {2, "Refused"},          {3, "Not Available"},
      {4, "Available"},    {5, "Unknown"},               {0xFFFFFFFFu, "Unknown"}, {1000, "Unknown"}};
  for (const auto& [status, text] : cases) EXPECT_EQ(attachmentStatusText(status), text) << status;
}

TEST(ClientProtocol, Commands) {
  // These are the exact texts put on the wire, and the replies are checked against the same ids,
  // indexes and versions, so a change here has to go together with the parsers.
  EXPECT_EQ(nameCommand(), "NAME Talvanne");
  EXPECT_EQ(protocolCommand(7), "PROTOCOL 7");
  EXPECT_EQ(activeCallsCommand(), "SEARCH ACTIVECALLS");
  // Call ids are signed, and a negative one goes into the command with its minus sign, in the form
  // parseCallId reads back.
  EXPECT_EQ(getCallCommand(-3, u"STATUS"), "GET CALL -3 STATUS");
  EXPECT_EQ(participantCommand(5, 2), "GET CALL 5 CONF_PARTICIPANT 2");
  EXPECT_EQ(alterDeviceCommand(5, u"SET_CAPTURE_MIC", "40000"), "ALTER CALL 5 SET_CAPTURE_MIC PORT=\"40000\"");
  // An empty port is a command in its own right and keeps its pair of quotes; it is not left out.
  EXPECT_EQ(alterDeviceCommand(5, u"SET_OUTPUT", ""), "ALTER CALL 5 SET_OUTPUT PORT=\"\"");
}

// No text can change what an ALTER command does: only a port or the empty text is taken.
TEST(ClientProtocol, DevicePortMustBeAPortOrEmpty) {
  // 0 and 65536 lie just outside the range of ports. The text with a quote in it would close
  // PORT="4000" early and add a second setting to the command. "04000" is refused even though its
  // number is in range, so leading zeros are treated differently from those in call ids. The
  // search from position 0 asks that the message begins with "Invalid port".
  for (const char* port : {"0", "65536", "04000", "40 00", "4000\" SET_OUTPUT PORT=\"1", "-1", "abc", " 4000"})
    EXPECT_EQ(outcome([&] { return alterDeviceCommand(5, u"SET_OUTPUT", QString::fromLatin1(port)); })
                  .rfind("! Invalid port", 0),
              0u)
        << port;
  // The highest port is still taken, so the limit refuses 65536 and not its neighbour.
  EXPECT_EQ(alterDeviceCommand(5, u"SET_OUTPUT", "65535"), "ALTER CALL 5 SET_OUTPUT PORT=\"65535\"");
}

TEST(ClientProtocol, Notifications) {
  using N = std::optional<CallNotification>;
  // Presence is compared first, so the fields are read only when both sides hold a notification;
  // two empty ones are equal. All fields count, including those that do not belong to the kind: a
  // count notification must leave the status at Unknown and the name empty.
  const auto same = [](const N& a, const N& b) {
    return a.has_value() == b.has_value() &&
           (!a || (a->kind == b->kind && a->id == b->id && a->status == b->status &&
                   a->displayName == b->displayName && a->count == b->count));
  };
  using K = CallNotification;
  // The values are kind, id, status, name and count; FINISHED, for instance, is 7. A property that
  // is not followed gives nothing even when its id is bad, as in "CALL x DURATION 12", whereas the
  // same id before STATUS is an error in the next list. Text that is not about a call, or stops
  // before the property, is passed over too.
  const std::vector<std::pair<QString, N>> taken = {
      {"CALL 5 STATUS INPROGRESS", K{K::Status, 5, 5, {}, 0}},
      {"CALL -2 STATUS FINISHED", K{K::Status, -2, 7, {}, 0}},
      {"CALL 5 STATUS SOMETHING_NEW", K{K::Status, 5, callstatus::Unknown, {}, 0}},
      {"CALL 5 PARTNER_DISPNAME Anna  Berg ", K{K::PartnerDisplayName, 5, callstatus::Unknown, "Anna  Berg ", 0}},
      {"CALL 5 PARTNER_DISPNAME", K{K::PartnerDisplayName, 5, callstatus::Unknown, {}, 0}},
      {"CALL 5 CONF_PARTICIPANTS_COUNT 0", K{K::ParticipantCount, 5, callstatus::Unknown, {}, 0}},
      {"CALL 7 CONF_PARTICIPANTS_COUNT 12", K{K::ParticipantCount, 7, callstatus::Unknown, {}, 12}},
      {"CALL 5 DURATION 12", std::nullopt},
      {"CALL x DURATION 12", std::nullopt},
      {"USERSTATUS ONLINE", std::nullopt},
      {"CALL", std::nullopt},
      {"CALL 5", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [text, expected] : taken) EXPECT_TRUE(same(parseNotification(text), expected)) << text.toStdString();
  // These name a property that is followed but break its form, so they must raise and not pass as
  // somebody else's notification. The last one has MaxLineBytes characters after its opening words
  // and is therefore over the limit as a whole.
  for (const QString& bad : {QString("CALL x STATUS INPROGRESS"), QString("CALL 5 STATUS"),
                             QString("CALL 5 STATUS IN PROGRESS"), QString("CALL 2147483648 STATUS INPROGRESS"),
                             QString("CALL 5 STATUS INPROGRESS\n"), QString("CALL x PARTNER_DISPNAME Anna"),
                             QString("CALL 5 CONF_PARTICIPANTS_COUNT"), QString("CALL 5 CONF_PARTICIPANTS_COUNT -1"),
                             QString("CALL 5 CONF_PARTICIPANTS_COUNT 10001"), QString("CALL 5 CONF_PARTICIPANTS_COUNT 2 3"),
                             "CALL 5 STATUS " + QString(MaxLineBytes, u'X')})
    EXPECT_THROW(parseNotification(bad), EOleException) << bad.left(40).toStdString();
}

// TALVANNE_LOG <line>: the line for the person, made one plain line of bounded length; other
// notifications are not such lines.
TEST(ClientProtocol, ClientMessages) {
  // Control characters become blanks and blanks at the ends go: the tab and the escape character
  // in the third text each leave one blank, while the printable "[31m" stays. A text one character
  // too long is cut to MaxClientMessageLength and gets three dots on top, so a result can be three
  // characters longer than that limit. The first word must match whole, which is why TALVANNE_LOGX
  // is not taken.
  const std::vector<std::pair<QString, std::optional<QString>>> taken = {
      {"TALVANNE_LOG Waiting for the sound server\u2026", QString("Waiting for the sound server\u2026")},
      {"TALVANNE_LOG  padded  ", QString("padded")},
      {"TALVANNE_LOG a\tb\x1b[31mred", QString("a b [31mred")},
      {"TALVANNE_LOG " + QString(MaxClientMessageLength + 1, u'x'), QString(MaxClientMessageLength, u'x') + "..."},
      {"TALVANNE_LOGX text", std::nullopt},
      {"CALL 5 STATUS INPROGRESS", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [text, expected] : taken) EXPECT_EQ(parseClientMessage(text), expected) << text.left(40).toStdString();
  // A line with nothing left to show is an error and not an empty message. Cutting applies to the
  // message only: a notification over MaxLineBytes is refused as a whole, and so is one with a
  // line break.
  for (const QString& bad : {QString("TALVANNE_LOG"), QString("TALVANNE_LOG "), QString("TALVANNE_LOG \t "),
                             QString("TALVANNE_LOG two\nlines"), "TALVANNE_LOG " + QString(MaxLineBytes, u'X')})
    EXPECT_THROW(parseClientMessage(bad), EOleException) << bad.left(40).toStdString();
}

// TALVANNE_STATE <word>: the client's word on whether it can deliver calls; one word of capitals or
// nothing is taken.
TEST(ClientProtocol, ClientStates) {
  // The word is handed on without being looked up, and digits and underscores may be part of it,
  // so LATER_WORD_2 comes through for the caller to judge.
  const std::vector<std::pair<QString, std::optional<QString>>> taken = {
      {"TALVANNE_STATE READY", QString("READY")},
      {"TALVANNE_STATE NO_SOUND_SERVER", QString("NO_SOUND_SERVER")},
      {"TALVANNE_STATE LATER_WORD_2", QString("LATER_WORD_2")},
      {"TALVANNE_STATEX READY", std::nullopt},
      {"TALVANNE_LOG READY", std::nullopt},
      {"CALL 5 STATUS INPROGRESS", std::nullopt}};
  for (const auto& [text, expected] : taken) EXPECT_EQ(parseClientState(text), expected) << text.toStdString();
  // A word one character over the limit raises; unlike a log line it is not shortened, since a
  // shortened word could be taken for another state.
  for (const QString& bad : {QString("TALVANNE_STATE"), QString("TALVANNE_STATE "), QString("TALVANNE_STATE ready"),
                             QString("TALVANNE_STATE NO SOUND"), QString("TALVANNE_STATE READY\n"),
                             "TALVANNE_STATE " + QString(MaxStateWordLength + 1, u'X')})
    EXPECT_THROW(parseClientState(bad), EOleException) << bad.left(40).toStdString();
}

// A side that another client holds is an error of its own kind, which the recorder waits out; every other
// refusal is not.
TEST(ClientProtocol, ASideHeldElsewhereIsAnErrorOfItsOwn) {
  EXPECT_THROW(checkAlterReply(MicCommand, "ERROR 72 Side of call 5 is redirected by another client"), ESideHeldElsewhere);
  // The code alone decides; the text after it may be missing.
  EXPECT_THROW(checkAlterReply(MicCommand, "ERROR 72"), ESideHeldElsewhere);
  // 720 begins with the digits 72, so this fails if the code is compared as the start of the text
  // and not as a whole number.
  for (const char* other : {"ERROR 11 Invalid call id", "ERROR 68 Access denied", "ERROR 720 Other"}) {
    // Handlers are tried in order, so the held side is caught before the general error to keep the
    // two apart. The empty last handler is the outcome that passes. ADD_FAILURE does not leave the
    // test, so the remaining replies are still tried.
    try {
      checkAlterReply(MicCommand, other);
      ADD_FAILURE() << other << " was taken";
    } catch (const ESideHeldElsewhere&) {
      ADD_FAILURE() << other << " was taken for a held side";
    } catch (const EOleException&) {
    }
  }
}

// Random damage to valid replies: every parser either yields a value or raises EOleException.
TEST(ClientProtocol, DamagedRepliesNeverCrash) {
  // Each parser is paired with a reply it accepts, so the damage starts from text that gets deep
  // into the parser and is not turned away at the first word. The last one only tells whether a
  // notification was taken, as its result is not a text.
  const std::vector<std::pair<std::function<QString(const QString&)>, QString>> parsers = {
      {status5, "CALL 5 STATUS INPROGRESS"},
      {partner5, "CALL 5 PARTNER_DISPNAME Anna Berg"},
      {count5, "CALL 5 CONF_PARTICIPANTS_COUNT 2"},
      {participant5of2, "CALL 5 CONF_PARTICIPANT 2 carl PSTN INPROGRESS Carl Dahl"},
      {calls, "CALLS 5, 6, 7"},
      {protocol7, "PROTOCOL 7"},
      {name, "OK"},
      {alterMic, MicCommand},
      {[](const QString& r) { return parseNotification(r) ? "call" : "other"; }, "CALL 5 STATUS INPROGRESS"}};
  // Made of characters that mean something to the parsers: letters of the keywords, digits, minus,
  // comma, blank, quote and line breaks, with one character that takes several bytes in UTF-8.
  const QString alphabet = QStringLiteral("CALL STATUS 0123456789-, ERROR\"=\n\r\t€");
  // With a fixed seed this generator gives the same numbers on every run, so a failure comes back
  // in the same round. Another draw added to the loop changes all replies after it.
  std::mt19937 random(20240601);
  int values = 0;
  for (int round = 0; round < 20'000; ++round) {
    const auto& [parse, valid] = parsers[random() % parsers.size()];
    QString reply = valid;
    for (int edits = 1 + random() % 4; edits > 0; --edits) {
      // The position may equal the length, so an insertion can also go at the very end: for "OK"
      // it is 0, 1 or 2.
      const qsizetype at = reply.isEmpty() ? 0 : random() % (reply.size() + 1);
      switch (random() % 3) {
        case 0: reply.insert(at, alphabet[random() % alphabet.size()]); break;
        // Takes out one to three characters. Qt stops at the end of the string, so a count that
        // reaches too far is harmless, and at the very end nothing is removed.
        case 1: reply.remove(at, 1 + random() % 3); break;
        // Cutting at 0 leaves the empty reply, and the edits still to come then build on that.
        default: reply.truncate(at); break;
      }
    }
    // An outcome starts with "=" or "!", so the first character is there to read even when the
    // value is empty. An exception other than EOleException is not caught by outcome and ends the
    // test as a failure.
    if (outcome([&] { return parse(reply); })[0] == '=') ++values;
  }
  // Some damaged replies stay valid, such as a partner name with a letter more. If none did, the
  // rounds would have tried the refusals alone and shown little about the rest of the parsers.
  EXPECT_GT(values, 0);
}

}  // namespace
