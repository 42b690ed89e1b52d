#include "platform/s3/xml.h"

#include <gtest/gtest.h>

namespace kestramar::s3 {
namespace {

TEST(Xml, ReadsWhatObjectStoresAnswer) {
  auto doc = ParseXml(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c -->"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Contents><Key>a &amp; b&#47;&#x4e2d;&lt;</Key><Size>12</Size></Contents>"
      "<Contents><Key><![CDATA[x<y]]></Key><Empty/></Contents>"
      "</ListBucketResult>");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->name, "ListBucketResult");
  ASSERT_EQ(doc->children.size(), 2u);
  EXPECT_EQ(doc->children[0].ChildText("Key"), "a & b/\xe4\xb8\xad<");
  EXPECT_EQ(doc->children[0].ChildText("Size"), "12");
  EXPECT_EQ(doc->children[1].ChildText("Key"), "x<y");
  EXPECT_NE(doc->children[1].Child("Empty"), nullptr);
  EXPECT_EQ(doc->ChildText("Missing"), "");

  // A reference to a surrogate names no character: it reads as U+FFFD,
  // never as bytes that are not UTF-8.
  auto lone = ParseXml("<Key>&#xD800;&#x1F600;</Key>");
  ASSERT_TRUE(lone) << lone.error().message();
  EXPECT_EQ(lone->text, "\xef\xbf\xbd\xf0\x9f\x98\x80");
}

TEST(Xml, RefusesMalformed) {
  for (const char* bad : {"", "text", "<a>", "<a></b>", "<a>&bogus;</a>", "<a x=1></a>", "<a></a><b/>",
                          "<a>&#xZZ;</a>"}) {
    EXPECT_FALSE(ParseXml(bad)) << bad;
  }
  EXPECT_EQ(XmlEscape("\"a\"<&>'"), "&quot;a&quot;&lt;&amp;&gt;&apos;");
}

}  // namespace
}  // namespace kestramar::s3
