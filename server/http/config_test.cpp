/*
 * Tests for loading the XML configuration into a ServerConfig (server settings plus the request
 * snapshot), saving it back with SaveConfig or BuildConfigText, and the helper functions that turn
 * settings into runtime values. Each fixture test gets its own fresh directory: it writes a file
 * there, loads it with "/opt/q" as the executable directory, and checks the parsed fields, the
 * notes, or the exact bytes written back. Save tests also look at the directory afterwards to
 * check that the old file is replaced whole, that permissions and links are kept, and that no
 * temporary file is left.
 */
#include "server/http/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "server/http/testing/test_files.h"

namespace server {
namespace {

namespace fs = std::filesystem;

// Puts CRLF between lines but not after the last, so {"a", "b"} becomes "a\r\nb". A leading empty
// string adds nothing, because out is still empty when the next line arrives.
std::string Crlf(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* l : lines) {
    if (!out.empty()) out += "\r\n";
    out += l;
  }
  return out;
}

// A file in exactly the form SaveConfig writes, every field set.
const std::string kFullFile = Crlf({
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
    "",
    "<configuration>",
    "    <listenAddress>127.0.0.1</listenAddress>",
    "    <listenPort>8080</listenPort>",
    "    <numWorkThreads>4</numWorkThreads>",
    "    <maxClients>32</maxClients>",
    "    <clientTimeout>-7</clientTimeout>",
    "    <watchdogInterval>4294967295</watchdogInterval>",
    "    <wsdlCacheSize>5</wsdlCacheSize>",
    "    <enableNameLookup>true</enableNameLookup>",
    "    <docBasePath>/srv/a&amp;b &lt;c&gt;/</docBasePath>",
    "    <defaultDocument>index.html</defaultDocument>",
    "    <enableServerLog>true</enableServerLog>",
    "    <serverLogPath>/var/log/q/server.log</serverLogPath>",
    "    <enableTraceLog>false</enableTraceLog>",
    "    <traceLogPath />",
    "    <enableUserAgentLog>true</enableUserAgentLog>",
    "    <userAgentLogPath>/var/log/q/agent.log</userAgentLogPath>",
    "    <logRotationInterval>24</logRotationInterval>",
    "    <endpointList>",
    "        <endpoint>",
    "            <requestURI>/interop/*</requestURI>",
    "            <wsdlService>\xC3\x9Cnicode Service</wsdlService>",
    "            <wsdlPort>EchoPort</wsdlPort>",
    "            <wsdlDocURL>file:///srv/echo.wsdl</wsdlDocURL>",
    "            <bodyProcessingProgId>echo.body.1</bodyProcessingProgId>",
    "            <headerProcessingProgIds>",
    "                <progId>hdr.first</progId>",
    "                <progId>hdr.second</progId>",
    "            </headerProcessingProgIds>",
    "            <roles>",
    "                <uri>urn:role:a</uri>",
    "            </roles>",
    "            <nodeURI>urn:node</nodeURI>",
    "            <nextHopURL>http://127.0.0.1:9/next</nextHopURL>",
    "            <enabled>true</enabled>",
    "            <enableExplicitTyping>true</enableExplicitTyping>",
    "            <enableNodeType>false</enableNodeType>",
    "            <enableLoopback>true</enableLoopback>",
    "        </endpoint>",
    "        <endpoint>",
    "            <requestURI>/manage</requestURI>",
    "            <wsdlService>Mgr</wsdlService>",
    "            <wsdlPort>MgrPort</wsdlPort>",
    "            <wsdlDocURL>mgr.wsdl</wsdlDocURL>",
    "            <bodyProcessingProgId>braskel.braskelmgr2</bodyProcessingProgId>",
    "            <headerProcessingProgIds />",
    "            <roles />",
    "            <nodeURI />",
    "            <nextHopURL />",
    "            <enabled>false</enabled>",
    "            <enableExplicitTyping>false</enableExplicitTyping>",
    "            <enableNodeType>true</enableNodeType>",
    "        </endpoint>",
    "    </endpointList>",
    "    <mimeMappings>",
    "        <item>",
    "            <extension>.HTM</extension>",
    "            <mimeType>text/html</mimeType>",
    "        </item>",
    "        <item>",
    "            <extension>.WSDL</extension>",
    "            <mimeType>text/xml; charset=\"utf-8\"</mimeType>",
    "        </item>",
    "    </mimeMappings>",
    "</configuration>",
});

// Each test gets a fresh directory, and every file, link and directory a test creates there is
// removed with it in TearDown.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = server_testing::FreshTestDir("qvconfig"); }
  void TearDown() override { fs::remove_all(dir_); }

  // With no argument this names the configuration file itself inside the test directory.
  std::string Path(const char* name = kConfigFileName) const { return (dir_ / name).string(); }

  void Write(const std::string& text, const char* name = kConfigFileName) const {
    server_testing::WriteFile(Path(name), text);
  }
  std::string Read(const char* name = kConfigFileName) const {
    return server_testing::ReadFile(Path(name));
  }
  // Loads `body` wrapped in a configuration root.
  bool LoadBody(const std::string& body, ServerConfig* config,
                std::vector<std::string>* notes = nullptr) {
    Write("<configuration>" + body + "</configuration>");
    // "/opt/q" stands for the executable directory, so an absent docBasePath loads as
    // "/opt/q/docroot/".
    return LoadConfig(Path(), "/opt/q", config, notes);
  }

  fs::path dir_;
};

// Loads a file with every field set and checks each parsed value. Then it saves the configuration
// to a second file and compares it byte for byte, and reloads that file from another executable
// directory to check that nothing else depends on the directory.
TEST_F(ConfigTest, RoundTripIsByteExact) {
  Write(kFullFile);
  ServerConfig c;
  ASSERT_TRUE(LoadConfig(Path(), "/opt/q", &c, nullptr));

  const ServerSettings& s = c.settings;
  EXPECT_EQ(s.listen_address, "127.0.0.1");
  EXPECT_EQ(s.listen_port, 8080);
  EXPECT_EQ(s.num_work_threads, 4);
  EXPECT_EQ(s.max_clients, 32);
  // A negative timeout is kept as written, not rejected or clamped.
  EXPECT_EQ(s.client_timeout, -7);
  // 4294967295 is the largest uint32_t value, so it loads exactly.
  EXPECT_EQ(s.watchdog_interval, 4294967295u);
  EXPECT_EQ(s.wsdl_cache_size, 5);
  EXPECT_TRUE(s.enable_name_lookup);
  // The file holds hours and memory holds milliseconds: 24 × 3,600,000 = 86,400,000 ms.
  EXPECT_EQ(s.log_rotation_interval_ms, 24u * 3'600'000u);
  // The entities in the file are decoded on load, and they must be re-escaped on save for the
  // byte-exact comparison below to hold.
  EXPECT_EQ(c.snapshot.doc_base_path, "/srv/a&b <c>/");
  EXPECT_EQ(c.snapshot.default_document, "index.html");
  // Starts from the defaults, so the comparison also shows that a false enableTraceLog with an
  // empty "<traceLogPath />" equals the default.
  LogSettings logs;
  logs.enable_server_log = true;
  logs.server_log_path = "/var/log/q/server.log";
  logs.enable_user_agent_log = true;
  logs.user_agent_log_path = "/var/log/q/agent.log";
  EXPECT_EQ(c.snapshot.logs, logs);
  ASSERT_EQ(c.snapshot.endpoints.size(), 2u);
  const EndpointInfo& interop = c.snapshot.endpoints.at("/interop");
  EXPECT_TRUE(interop.wildcard);
  EXPECT_EQ(interop.request_uri, "/interop");
  // Text fields of an endpoint are held as UTF-16, converted from the UTF-8 bytes in the file.
  EXPECT_EQ(interop.wsdl_service, u"\u00DCnicode Service");
  EXPECT_EQ(interop.header_processing_prog_ids,
            (std::vector<std::u16string>{u"hdr.first", u"hdr.second"}));
  EXPECT_EQ(interop.roles, (std::vector<std::u16string>{u"urn:role:a"}));
  EXPECT_TRUE(interop.enabled && interop.enable_explicit_typing && interop.enable_loopback);
  EXPECT_FALSE(interop.enable_node_type);
  const EndpointInfo& manage = c.snapshot.endpoints.at("/manage");
  // The second endpoint has no enableLoopback element, so it loads as false. Since the saved text
  // must still match, the element is written only when true.
  EXPECT_FALSE(manage.wildcard || manage.enabled || manage.enable_loopback);
  EXPECT_TRUE(manage.enable_node_type);
  EXPECT_TRUE(manage.header_processing_prog_ids.empty());
  // Extensions are keyed in upper case, as the file spells them.
  EXPECT_EQ(c.snapshot.mime_map,
            (MimeMap{{".HTM", "text/html"}, {".WSDL", "text/xml; charset=\"utf-8\""}}));

  const std::string copy = Path("copy.xml");
  ASSERT_TRUE(SaveConfig(copy, c.settings, c.snapshot));
  EXPECT_EQ(Read("copy.xml"), kFullFile);
  // BuildConfigText yields the same bytes SaveConfig writes to disk.
  EXPECT_EQ(BuildConfigText(c.settings, c.snapshot), kFullFile);

  ServerConfig again;
  // The different executable directory shows that a docBasePath read from the file does not depend
  // on it.
  ASSERT_TRUE(LoadConfig(copy, "/elsewhere", &again, nullptr));
  EXPECT_EQ(again.settings, c.settings);
  EXPECT_EQ(again.snapshot, c.snapshot);
}

TEST_F(ConfigTest, EmptyRootGivesDefaults) {
  ServerConfig c;
  // Non-default values set beforehand prove that loading resets every field rather than merging
  // into what was there.
  c.settings.listen_port = 1;  // every default must be applied, not kept
  c.settings.max_clients = 1;
  ASSERT_TRUE(LoadBody("", &c));
  EXPECT_EQ(c.settings, ServerSettings{});
  EXPECT_EQ(c.settings.listen_port, 80);
  EXPECT_EQ(c.settings.num_work_threads, 8);
  EXPECT_EQ(c.settings.max_clients, 16);
  EXPECT_EQ(c.settings.client_timeout, 60);
  EXPECT_EQ(c.settings.watchdog_interval, 30u);
  EXPECT_EQ(c.settings.wsdl_cache_size, 20);
  EXPECT_EQ(c.settings.log_rotation_interval_ms, 0u);
  EXPECT_EQ(c.snapshot.doc_base_path, "/opt/q/docroot/");
  EXPECT_EQ(c.snapshot.default_document, "default.htm");
  EXPECT_EQ(c.snapshot.logs, LogSettings{});
  // With no mimeMappings element, the built-in table is used; the next line checks that it has 18
  // entries.
  EXPECT_EQ(c.snapshot.mime_map, BuiltInMimeMap());
  EXPECT_EQ(c.snapshot.mime_map.size(), 18u);
  EXPECT_EQ(c.snapshot.mime_map.at(".PS"), "application/postscript");
  EXPECT_TRUE(c.snapshot.endpoints.empty());
}

TEST_F(ConfigTest, UnreadableFilesFail) {
  ServerConfig c;
  EXPECT_FALSE(LoadConfig(Path(), "/opt/q", &c, nullptr)) << "missing file";
  Write("<configuration><listenPort>1</listenPort>");
  EXPECT_FALSE(LoadConfig(Path(), "/opt/q", &c, nullptr)) << "unclosed root";
  Write("");
  EXPECT_FALSE(LoadConfig(Path(), "/opt/q", &c, nullptr)) << "empty file";
  // The padding alone is kMaxConfigFileBytes long, so with the root tags the file is over the
  // limit.
  Write("<configuration>" + std::string(kMaxConfigFileBytes, ' ') + "</configuration>");
  EXPECT_FALSE(LoadConfig(Path(), "/opt/q", &c, nullptr)) << "oversized file";
}

// Elements are read in a fixed order, not file order: maxClients comes before enableTraceLog and
// logRotationInterval after it. Loading stops at the bad boolean, so maxClients is 3 while
// rotation keeps the 7 set beforehand. Booleans are case-sensitive: "TRUE" is refused.
TEST_F(ConfigTest, BadServerBooleanFailsAfterEarlierSettings) {
  ServerConfig c;
  c.settings.log_rotation_interval_ms = 7;
  std::vector<std::string> notes;
  EXPECT_FALSE(
      LoadBody("<logRotationInterval>2</logRotationInterval>"
               "<enableTraceLog>TRUE</enableTraceLog><maxClients>3</maxClients>",
               &c, &notes));
  EXPECT_EQ(notes, (std::vector<std::string>{"enableTraceLog is not one of 1, true, 0, false"}));
  EXPECT_EQ(c.settings.max_clients, 3) << "read before the bad boolean";
  EXPECT_EQ(c.settings.log_rotation_interval_ms, 7u) << "read after it";
  // "yes" and an empty value are refused just like "TRUE".
  EXPECT_FALSE(LoadBody("<enableNameLookup>yes</enableNameLookup>", &c));
  EXPECT_FALSE(LoadBody("<enableServerLog></enableServerLog>", &c));
}

// Numbers are read leniently and never fail a load. "abc" reads as 0; " 70000x" reads as 70000,
// skipping the leading space and ignoring the tail; negatives and zero are kept; an oversized
// watchdog value saturates at 0xFFFFFFFF. Rotation hours are capped at 1193, because 1193 ×
// 3,600,000 = 4,294,800,000 fits in uint32_t and 1194 hours would not.
TEST_F(ConfigTest, NumbersKeepTheirLiteralReading) {
  struct Case {
    const char* body;
    int port, workers, clients;
    uint32_t watchdog, rotation_ms;
  };
  const Case cases[] = {
      {"<listenPort>abc</listenPort>", 0, 8, 16, 30, 0},
      {"<listenPort> 70000x</listenPort><numWorkThreads>-3</numWorkThreads>", 70000, -3, 16, 30, 0},
      {"<maxClients>0</maxClients><watchdogInterval>0</watchdogInterval>", 80, 8, 0, 0, 0},
      {"<watchdogInterval>99999999999</watchdogInterval>", 80, 8, 16, 0xFFFFFFFF, 0},
      {"<logRotationInterval>5000</logRotationInterval>", 80, 8, 16, 30, 1193u * 3'600'000u},
      {"<logRotationInterval>1193</logRotationInterval>", 80, 8, 16, 30, 1193u * 3'600'000u},
      {"<logRotationInterval>1</logRotationInterval>", 80, 8, 16, 30, 3'600'000u},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    ServerConfig c;
    ASSERT_TRUE(LoadBody(k.body, &c));
    EXPECT_EQ(c.settings.listen_port, k.port);
    EXPECT_EQ(c.settings.num_work_threads, k.workers);
    EXPECT_EQ(c.settings.max_clients, k.clients);
    EXPECT_EQ(c.settings.watchdog_interval, k.watchdog);
    EXPECT_EQ(c.settings.log_rotation_interval_ms, k.rotation_ms);
  }
}

// The cap applies to what is saved too: 5000 hours is written back as 1193.
TEST_F(ConfigTest, RotationAboveLimitIsSavedAsLimit) {
  ServerConfig c;
  ASSERT_TRUE(LoadBody("<logRotationInterval>5000</logRotationInterval>", &c));
  EXPECT_NE(BuildConfigText(c.settings, c.snapshot)
                .find("<logRotationInterval>1193</logRotationInterval>"),
            std::string::npos);
}

// Values that load but cannot serve each add one note in read order, and the load still succeeds.
TEST_F(ConfigTest, SettingsThatCannotServeAreNoted) {
  ServerConfig c;
  std::vector<std::string> notes;
  ASSERT_TRUE(
      LoadBody("<listenPort>70000</listenPort><numWorkThreads>0</numWorkThreads>"
               "<maxClients>-1</maxClients>",
               &c, &notes));
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0], "listenPort 70000 is outside 0..65535: no listening socket");
  EXPECT_EQ(notes[1], "numWorkThreads is 0: accepted connections will not be served");
  EXPECT_EQ(notes[2], "maxClients is -1: every connection will be refused");

  notes.clear();
  // Port 0 is inside 0..65535, so it gets no note.
  ASSERT_TRUE(LoadBody("<listenPort>0</listenPort>", &c, &notes));
  EXPECT_TRUE(notes.empty());
}

// The remaining required endpoint fields, so any Endpoint(...) record is complete unless `extra`
// breaks it.
const char* const kEndpointTail =
    "<wsdlDocURL>u</wsdlDocURL><wsdlService>s</wsdlService><wsdlPort>p</wsdlPort>"
    "<bodyProcessingProgId>b</bodyProcessingProgId>";

std::string Endpoint(const std::string& uri, const std::string& extra = "") {
  return "<endpoint><requestURI>" + uri + "</requestURI>" + kEndpointTail + extra + "</endpoint>";
}

// Some records are dropped while the rest load: "/yes" and "/loop" have booleans outside 1, true,
// 0, false, and "/nobody" has no bodyProcessingProgId. Both endpointList elements are read. The
// "/lists" record also shows that unknown children inside the lists are skipped.
TEST_F(ConfigTest, EndpointRecords) {
  ServerConfig c;
  ASSERT_TRUE(LoadBody("<endpointList>" + Endpoint("/a/*", "<enabled>1</enabled>") +
                           Endpoint("/a") + Endpoint("/yes", "<enabled>yes</enabled>") +
                           Endpoint("/loop", "<enableLoopback>maybe</enableLoopback>") +
                           "<endpoint><requestURI>/nobody</requestURI><wsdlDocURL>u</wsdlDocURL>"
                           "<wsdlService>s</wsdlService><wsdlPort>p</wsdlPort></endpoint>" +
                           Endpoint("/lists",
                                    "<headerProcessingProgIds><progId>h1</progId><other>x</other>"
                                    "<progId>h2</progId></headerProcessingProgIds>"
                                    "<roles><uri>r1</uri><role>no</role></roles>") +
                           Endpoint("/*") + Endpoint("*") + "</endpointList>" + "<endpointList>" +
                           Endpoint("/second-list") + "</endpointList>",
                       &c));
  const EndpointTable& t = c.snapshot.endpoints;
  std::vector<std::string> keys;
  for (const auto& [k, v] : t) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "*", "/a", "/lists", "/second-list"}));

  EXPECT_TRUE(t.at("/a").wildcard) << "the first in the file keeps the key";
  EXPECT_TRUE(t.at("/a").enabled);
  EXPECT_TRUE(t.at("").wildcard);
  EXPECT_FALSE(t.at("*").wildcard);
  EXPECT_EQ(t.at("/lists").header_processing_prog_ids, (std::vector<std::u16string>{u"h1", u"h2"}));
  EXPECT_EQ(t.at("/lists").roles, (std::vector<std::u16string>{u"r1"}));

  // Saving writes "/*" back only for the wildcard one, keys in order.
  const std::string text = BuildConfigText(c.settings, c.snapshot);
  EXPECT_NE(text.find("<requestURI>/a/*</requestURI>"), std::string::npos);
  EXPECT_NE(text.find("<requestURI>/*</requestURI>"), std::string::npos);
  EXPECT_LT(text.find("<requestURI>/*</requestURI>"), text.find("<requestURI>*</requestURI>"));
  // No remaining record has loopback on, so the element never appears.
  EXPECT_EQ(text.find("enableLoopback"), std::string::npos);
}

// Extensions are upper-cased; ".Svg" then duplicates ".svg" and the first one is kept. Items
// missing either part are dropped, and the multibyte letters keep their bytes while the ASCII
// letters are upper-cased.
TEST_F(ConfigTest, MimeMapping) {
  ServerConfig c;
  ASSERT_TRUE(
      LoadBody("<mimeMappings>"
               "<item><extension>.svg</extension><mimeType>image/svg+xml</mimeType></item>"
               "<item><extension>.Svg</extension><mimeType>text/plain</mimeType></item>"
               "<item><extension>.nomime</extension></item>"
               "<item><mimeType>x/noext</mimeType></item>"
               "<item><extension>.\xC3\xA9t\xC3\xA9</extension><mimeType>x/y</mimeType></item>"
               "</mimeMappings>",
               &c));
  EXPECT_EQ(c.snapshot.mime_map,
            (MimeMap{{".SVG", "image/svg+xml"}, {".\xC3\xA9T\xC3\xA9", "x/y"}}));

  // Items that are all invalid still replace the built-in table.
  ASSERT_TRUE(LoadBody("<mimeMappings><item><extension>.a</extension></item></mimeMappings>", &c));
  EXPECT_TRUE(c.snapshot.mime_map.empty());
  // A list without items does not.
  ASSERT_TRUE(LoadBody("<mimeMappings><entry /></mimeMappings>", &c));
  EXPECT_EQ(c.snapshot.mime_map, BuiltInMimeMap());
}

// The save writes endpoints in key order and writes every element, including empty ones, false
// booleans and the full built-in MIME table. Saving again after a reload must give identical
// bytes.
TEST_F(ConfigTest, RereadingReordersAndWritesEveryElement) {
  ServerConfig c;
  ASSERT_TRUE(LoadBody("<endpointList>" + Endpoint("/z") + Endpoint("/b") + "</endpointList>", &c));
  ASSERT_TRUE(SaveConfig(Path(), c.settings, c.snapshot));
  const std::string text = Read();
  EXPECT_LT(text.find("/b"), text.find("/z"));
  for (const char* e :
       {"<listenAddress />", "<serverLogPath />", "<nodeURI />", "<nextHopURL />", "<roles />",
        "<enableNodeType>false</enableNodeType>", "<extension>.GIF</extension>"}) {
    EXPECT_NE(text.find(e), std::string::npos) << e;
  }
  // A second round changes nothing: spacing read between elements is dropped.
  ServerConfig again;
  ASSERT_TRUE(LoadConfig(Path(), "/opt/q", &again, nullptr));
  ASSERT_TRUE(SaveConfig(Path(), again.settings, again.snapshot));
  EXPECT_EQ(Read(), text);
}

TEST_F(ConfigTest, SaveReplacesTheFileWhole) {
  Write("old");
  // A mode the test chose itself, so the check below can tell it was carried over from the old
  // file.
  chmod(Path().c_str(), 0640);
  ServerConfig c;
  ASSERT_TRUE(SaveConfig(Path(), c.settings, c.snapshot));
  EXPECT_EQ(Read(), BuildConfigText(c.settings, c.snapshot));
  struct stat st {};
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "permissions of the old file are kept";
  size_t files = 0;
  // A single entry means the temporary file used for the replacement was removed or renamed into
  // place.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1u) << "no temporary file is left behind";
}

// A configuration kept elsewhere and linked into place: saving writes the
// file the link names, and the link stays a link.
TEST_F(ConfigTest, SaveThroughALinkReplacesItsTarget) {
  fs::create_directories(dir_ / "real");
  const fs::path target = dir_ / "real" / "conf.xml";
  server_testing::WriteFile(target, "old");
  // The link is relative, so its target must be resolved from the link's own directory, not from
  // the working directory.
  fs::create_symlink("real/conf.xml", Path());  // relative, from the link's folder
  ServerConfig c;
  ASSERT_TRUE(SaveConfig(Path(), c.settings, c.snapshot));
  EXPECT_TRUE(fs::is_symlink(Path()));
  EXPECT_EQ(server_testing::ReadFile(target), BuildConfigText(c.settings, c.snapshot));

  fs::remove(Path());
  // A link that names itself, so following it never reaches a file.
  fs::create_symlink(kConfigFileName, Path());  // a loop is refused
  std::string error;
  EXPECT_FALSE(SaveConfig(Path(), c.settings, c.snapshot, &error));
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
}

TEST_F(ConfigTest, SaveFailureIsReportedAndKeepsTheOldFile) {
  ServerConfig c;
  std::string error;
  const std::string missing_dir = (dir_ / "gone" / kConfigFileName).string();
  // The error text must name the missing directory.
  EXPECT_FALSE(SaveConfig(missing_dir, c.settings, c.snapshot, &error));
  EXPECT_NE(error.find("gone"), std::string::npos) << error;

  // The target is a directory: the rename fails and the temporary file goes.
  fs::create_directories(Path());
  // A second entry besides the target directory, so a count of exactly 2 shows no temporary file
  // remains.
  fs::create_directories(dir_ / "x" / "keep");
  error.clear();
  EXPECT_FALSE(SaveConfig(Path(), c.settings, c.snapshot, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(fs::is_directory(Path()));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2u);
}

// A text the loader would refuse is never written: the server would not start
// from it.
TEST_F(ConfigTest, ATextLargerThanTheLoaderTakesIsNotSaved) {
  Write("old");
  ServerConfig c;
  // One MIME value as long as the limit alone pushes the whole text over it.
  c.snapshot.mime_map[".BIG"] = std::string(kMaxConfigFileBytes, 'x');
  std::string error;
  EXPECT_FALSE(SaveConfig(Path(), c.settings, c.snapshot, &error));
  EXPECT_NE(error.find("exceeds limit " + std::to_string(kMaxConfigFileBytes)), std::string::npos)
      << error;
  // The refused save leaves the old contents in place.
  EXPECT_EQ(Read(), "old");

  // The limit is the loader's own: a text of exactly that size is saved and read.
  c.snapshot.mime_map.clear();
  c.snapshot.doc_base_path = "d";
  // With a one-byte path the text is N bytes long; a path of max − N + 1 bytes makes it (N − 1) +
  // (max − N + 1) = max. For example, N = 900 and max = 1000 give rest = 101 and a 1000-byte text.
  // The plain 'd' characters need no escaping, so the arithmetic holds.
  const size_t rest = kMaxConfigFileBytes - BuildConfigText(c.settings, c.snapshot).size() + 1;
  c.snapshot.doc_base_path = std::string(rest, 'd');
  ASSERT_EQ(BuildConfigText(c.settings, c.snapshot).size(), kMaxConfigFileBytes);
  ASSERT_TRUE(SaveConfig(Path(), c.settings, c.snapshot, &error)) << error;
  ServerConfig reread;
  EXPECT_TRUE(LoadConfig(Path(), "/opt/q", &reread, nullptr));
  EXPECT_EQ(reread.snapshot.doc_base_path.size(), rest);
}

// Ports inside 0..65535 become a uint16_t; anything else, negatives included, gives no port.
TEST(ConfigValues, ListenPort) {
  const std::pair<int, std::optional<uint16_t>> cases[] = {{0, 0},
                                                           {80, 80},
                                                           {65535, 65535},
                                                           {65536, std::nullopt},
                                                           {70000, std::nullopt},
                                                           {-1, std::nullopt}};
  for (const auto& [configured, expected] : cases) {
    EXPECT_EQ(ListenPortFor(configured), expected) << configured;
  }
}

// Seconds become milliseconds. Zero is raised to kMinTimerPeriodMs, 2,147,483 s stays exactly
// 2,147,483,000 ms, and from one second more (2,147,484,000 ms, above INT32_MAX) every value, even
// the uint32_t maximum, gives kMaxTimerPeriodMs.
TEST(ConfigValues, WatchdogPeriod) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, kMinTimerPeriodMs},         {30, 30'000},
      {2'147'483, 2'147'483'000},     {2'147'484, kMaxTimerPeriodMs},
      {4'294'967, kMaxTimerPeriodMs}, {4'294'967'295u, kMaxTimerPeriodMs}};
  for (const auto& [seconds, ms] : cases) EXPECT_EQ(WatchdogPeriodMs(seconds), ms) << seconds;
}

// The last path component is dropped; a file at the root keeps "/", and a bare name gives ".".
// DefaultDocBasePath adds "docroot/" without doubling a slash.
TEST(ConfigValues, Directories) {
  EXPECT_EQ(ExecutableDirectory("/opt/q/braskel"), "/opt/q");
  EXPECT_EQ(ExecutableDirectory("/braskel"), "/");
  EXPECT_EQ(ExecutableDirectory("braskel"), ".");
  EXPECT_EQ(DefaultDocBasePath("/opt/q"), "/opt/q/docroot/");
  EXPECT_EQ(DefaultDocBasePath("/"), "/docroot/");
}

}  // namespace
}  // namespace server
