#include "drive/webdav_xml.h"

#include <gtest/gtest.h>

#include "drive/webdav_text.h"

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
const std::string kOk = "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";

TEST(WebdavXml, PropfindEntries) {
  struct Case {
    const char* what;
    drive::StorageEntry entry;
    std::optional<drive::Quota> quota;
    std::string props;
  };
  const Case cases[] = {
      {"folder", {"R&D <1>", 0, 1709634030, true}, std::nullopt,
       "<D:displayname>R&amp;D &lt;1&gt;</D:displayname><D:resourcetype><D:collection/></D:resourcetype>"
       "<D:getlastmodified>Tue, 05 Mar 2024 10:20:30 GMT</D:getlastmodified>"},
      {"empty file without a time", {"a\x01.txt", 0, 0, false}, std::nullopt,
       "<D:displayname>a\uFFFD.txt</D:displayname><D:resourcetype/><D:getcontentlength>0</D:getcontentlength>"
       "<D:getcontenttype>application/octet-stream</D:getcontenttype>"
       "<D:getlastmodified>Sat, 01 Jan 2000 00:00:00 GMT</D:getlastmodified>"},
      {"year 10000", {"f", 7, 253402300800, false}, std::nullopt,
       "<D:displayname>f</D:displayname><D:resourcetype/><D:getcontentlength>7</D:getcontentlength>"
       "<D:getcontenttype>application/octet-stream</D:getcontenttype>"},
      {"quota", {"", 0, 0, true}, drive::Quota{100, 1000},
       "<D:displayname></D:displayname><D:resourcetype><D:collection/></D:resourcetype>"
       "<D:getlastmodified>Sat, 01 Jan 2000 00:00:00 GMT</D:getlastmodified>"
       "<D:quota-available-bytes>100</D:quota-available-bytes><D:quota-used-bytes>900</D:quota-used-bytes>"},
      {"quota over total", {"", 0, 1, true}, drive::Quota{1000, 100},
       "<D:displayname></D:displayname><D:resourcetype><D:collection/></D:resourcetype>"
       "<D:getlastmodified>Thu, 01 Jan 1970 00:00:01 GMT</D:getlastmodified>"
       "<D:quota-available-bytes>1000</D:quota-available-bytes><D:quota-used-bytes>0</D:quota-used-bytes>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string href = drive::href_for_path("", c.entry.name, c.entry.is_dir);
    EXPECT_EQ(drive::propfind_entry_xml(href, c.entry, c.quota),
              "<D:response><D:href>" + drive::xml_escape(href) + "</D:href><D:propstat><D:prop>" + c.props + "</D:prop>" + kOk);
  }
  EXPECT_EQ(drive::propfind_document({"<a/>", "<b/>"}), kDecl + "<D:multistatus xmlns:D=\"DAV:\"><a/><b/></D:multistatus>");
}

TEST(WebdavXml, LockDocument) {
  EXPECT_EQ(drive::lock_document("opaquelocktoken:0123"),
            kDecl +
                "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock><D:locktype><D:write/></D:locktype>"
                "<D:lockscope><D:exclusive/></D:lockscope><D:depth>0</D:depth><D:timeout>Second-3600</D:timeout>"
                "<D:locktoken><D:href>opaquelocktoken:0123</D:href></D:locktoken></D:activelock></D:lockdiscovery></D:prop>");
}

TEST(WebdavXml, ProppatchBodies) {
  struct Case {
    const char* what;
    std::string body;
    std::string declarations;  // what follows xmlns:D="DAV:" on the multistatus element
    std::string properties;
  };
  const Case cases[] = {
      {"second prefix", R"(<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:schemas-microsoft-com:">)"
                        R"(<D:set><D:prop><Z:Win32FileAttributes>00000020</Z:Win32FileAttributes>)"
                        R"(<Z:Win32LastModifiedTime>x</Z:Win32LastModifiedTime></D:prop></D:set></D:propertyupdate>)",
       R"( xmlns:Z="urn:schemas-microsoft-com:")", "<Z:Win32FileAttributes/><Z:Win32LastModifiedTime/>"},
      {"lower-case d is repeated", R"(<d:propertyupdate xmlns:d="DAV:"><d:remove><d:PROP><d:x/><y/></d:PROP></d:remove></d:propertyupdate>)",
       R"( xmlns:d="DAV:")", "<d:x/><y/>"},
      {"cut off inside a tag", R"(<D:propertyupdate xmlns:D="DAV:" xmlns:a="A"><D:set><D:prop><a:one>1</a:one><a:two)", R"( xmlns:a="A")",
       "<a:one/>"},
      {"empty body", "", "", ""},
      {"values repeated exactly, first wins, bare xmlns",
       R"(<u xmlns="urn:&amp;x" xmlns:p='a"b' xmlns:r="&#x41;&#66;&bogus;"><prop xmlns:p="second"><p:q/></prop></u>)",
       R"( xmlns="urn:&amp;x" xmlns:p="a&quot;b" xmlns:r="AB&amp;bogus;")", "<p:q/>"},
      {"nested values are not properties", "<prop><a><b/></a><c/></prop><d/>", "", "<a/><c/>"},
      {"an empty prop ends it", "<prop/><a/>", "", ""},
      {"a wrong end tag stops the reading", "<prop><a/></wrong><b/></prop>", "", "<a/>"},
      {"no DTD is loaded", R"(<!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]><prop><!-- c --><![CDATA[<no/>]]><a>&e;</a></prop>)",
       "", "<a/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(drive::proppatch_response("/Docs/a%20b.txt", c.body),
              kDecl + "<D:multistatus xmlns:D=\"DAV:\"" + c.declarations +
                  "><D:response><D:href>/Docs/a%20b.txt</D:href><D:propstat><D:prop>" + c.properties + "</D:prop>" + kOk +
                  "</D:multistatus>");
  }
}

// A body cut off anywhere answers the properties read before the cut, never more, never others.
TEST(WebdavXml, ProppatchCutAtEveryByte) {
  const std::string body = R"(<D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:z"><D:set><D:prop>)"
                           R"(<Z:one>1</Z:one><Z:two/><Z:three a='1'>3</Z:three></D:prop></D:set></D:propertyupdate>)";
  const std::vector<std::string> all = {"Z:one", "Z:two", "Z:three"};
  ASSERT_EQ(drive::read_proppatch(body).properties, all);
  for (std::size_t n = 0; n <= body.size(); ++n) {
    const auto request = drive::read_proppatch(body.substr(0, n));
    ASSERT_LE(request.properties.size(), all.size()) << n;
    EXPECT_TRUE(std::equal(request.properties.begin(), request.properties.end(), all.begin())) << n;
  }
}

}  // namespace
