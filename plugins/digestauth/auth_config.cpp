/*
 * Reads the authentication configuration, an XML file named kAuthConfigFileName in a given
 * directory, into tables: the default realm, the nonce life, a map from service to realm and a map
 * from (realm, user) to password. ServiceRealm and FindPassword answer from those tables, so Load
 * comes first. Entries that lack a needed attribute are skipped.
 */
#include "plugins/digestauth/auth_config.h"

#include <vector>

#include "platform/text/text.h"
#include "xmldoc/xml_doc_reader.h"

namespace digestauth {
namespace {

const xmldoc::QueryNamespaces kNoPrefixes;

// Attributes are read with no namespace and then narrowed. On false, `out` is left untouched.
bool Attribute(const xml::XmlElement& element, std::u16string_view name, std::string* out) {
  std::u16string value;
  if (!element.GetAttributeValue(u"", name, &value)) return false;
  *out = text::Narrow(value);
  return true;
}

}  // namespace

bool AuthConfig::Load(const std::string& directory) {
  if (directory.empty()) return false;
  const std::string path = directory + "/" + kAuthConfigFileName;
  xmldoc::XmlDocReader doc;
  if (!doc.LoadDocumentFromFile(path)) return false;
  // The path is kept only once the file has parsed. An empty directory or a failed load returns
  // false before any member is set.
  path_ = path;

  if (doc.Query(u"/defaultRealm", kNoPrefixes)) {
    default_realm_ = text::Narrow(doc.NextNode()->GetText());
  }
  nonce_life_ = doc.Query(u"/nonceLife", kNoPrefixes) ? text::WToI(doc.NextNode()->GetText())
                                                       : kDefaultNonceLife;

  if (doc.Query(u"/soapServices/service", kNoPrefixes)) {
    while (const xml::XmlElement* service = doc.NextNode()) {
      std::string name, realm;
      if (Attribute(*service, u"name", &name) && Attribute(*service, u"realm", &realm)) {
        // try_emplace keeps the first entry when a name appears twice.
        services_.try_emplace(std::move(name), std::move(realm));
      }
    }
  }

  std::vector<xml::XmlElement*> realms;
  if (doc.SelectNodes(u"/authRealms/realm", realms, kNoPrefixes)) {
    for (const xml::XmlElement* realm : realms) {
      std::string realm_name;
      if (!Attribute(*realm, u"name", &realm_name)) continue;
      std::vector<xml::XmlElement*> users;
      // The path is relative to this realm element.
      xmldoc::SelectNodesByPath(*realm, u"users/user", users, kNoPrefixes);
      for (const xml::XmlElement* user : users) {
        std::string id, password;
        if (Attribute(*user, u"userId", &id) && Attribute(*user, u"password", &password)) {
          users_.try_emplace({realm_name, std::move(id)}, std::move(password));
        }
      }
    }
  }
  // Returns true even when every section is missing.
  return true;
}

const std::string& AuthConfig::ServiceRealm(std::string_view service) const {
  const auto it = services_.find(service);
  return it == services_.end() ? default_realm_ : it->second;
}

const std::string* AuthConfig::FindPassword(std::string_view realm, std::string_view user) const {
  const auto it = users_.find({std::string(realm), std::string(user)});
  return it == users_.end() ? nullptr : &it->second;
}

}  // namespace digestauth
