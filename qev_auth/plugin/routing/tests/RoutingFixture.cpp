// The object space, the policy store and the credentials of the routing tests.
#include "qev_auth/plugin/routing/tests/RoutingFixture.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include "qev_auth/plugin/net/WardexNet.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"

namespace routing_test {
namespace {

const char* kOsdef = R"(
[Global]
objectspace_branch_root = /JXproxy/
form_logout_url = /logout
form_chgpasswd_submit_url = /password

[Local]
domains = proxy.local

[Remote: /JXproxy/host1]
domains = host1
route = http://back1.example:8080 index.html

[Junction: /JXproxy/host1:/jct = http://app.example:9000/]
fix_absolute_urls = use_cookie

[Junction: /JXproxy/host1:/ref = http://ref.example]
fix_absolute_urls = use_referrer

[Junction: /JXproxy/host1:/noroute]

[Junction: /JXproxy/host1:/w* = http://w.example]

[Remote: /JXproxy/host2]
domains = host2 host2:8080
route = http://back2.example/   /index.html
require_ssl = yes
require_ssl_errorfile = /ssl.html

[Remote: /JXproxy/fwd]
domains = fwd.example
route = http://10.0.0.9:81
proxy = up.example:3128
)";

const char* kPolicy = R"(
user alice pw1 "dn=cn=alice,o=org"
user bob pw2
group staff alice
group admins alice
attr alice tagvalue_Dept Sales
attr alice Tagvalue_X no
attr alice tagvalue_Bad@Name v
)";

// Returns 1 and leaves the buffer alone, where MachineName fills it and returns 0. Neither asks a
// name service.
int NoName(const char*, char*, size_t) { return 1; }
int MachineName(char* out, size_t size) {
  std::snprintf(out, size, "%s", "proxy.local");
  return 0;
}
const WardexResolver kResolver = {&NoName, &NoName, &MachineName};

}  // namespace

void RoutingTest::SetUpTestSuite() {
  SetWardexResolver(&kResolver);
  SetLocalCodeset("ISO-8859-1");
  policy_ = new policy_testkit::TempPolicy(kPolicy);
  ASSERT_TRUE(policy_->ok()) << policy_->error();
  // Destroyed when this function returns, before a test constructs its own host_, because only one
  // host may live at a time.
  FakeHost host;
  ReadObjectSpace(kOsdef, &host);

  azn_attrlist_h_t data = nullptr;
  azn_attrlist_create(&data);
  azn_attrlist_add_entry(data, azn_init_cfg_file, policy_->cfgFile().c_str());
  ASSERT_EQ(azn_initialize(data, nullptr), AZN_S_COMPLETE);
  azn_attrlist_delete(&data);
  for (auto [name, creds] : {std::pair<const char*, azn_creds_h_t*>{"alice", &alice_},
                             {"bob", &bob_}}) {
    // Zeroed so that only the principal is given. info points at rec, so rec has to live until
    // azn_id_get_creds returns.
    zqazn_ldap_mech_info rec = {};
    rec.principal = name;
    azn_buffer_desc info = {sizeof rec, &rec};
    ASSERT_EQ(azn_id_get_creds(nullptr, QZ_LDAP, &info, creds), 0u) << name;
  }
}

const char* RoutingTest::SharedObjectSpace() { return kOsdef; }

void RoutingTest::ReadObjectSpace(const std::string& text, FakeHost* host) {
  std::string osdef = policy_->dir() + "/osdef.conf";
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // readConfigFile opens it. A second read overwrites the same file.
  std::ofstream(osdef) << text;
  ThreadHandle th;
  th.hostHandle = host->newRequest()->handle();
  ASSERT_EQ(GlobalOSConfig().readConfigFile(&th, osdef.c_str()), 0);
}

// Undoes SetUpTestSuite in reverse: credentials, authorization service, policy store, resolver.
void RoutingTest::TearDownTestSuite() {
  azn_creds_delete(&alice_);
  azn_creds_delete(&bob_);
  azn_shutdown();
  delete policy_;
  SetWardexResolver(nullptr);
}

policy_testkit::TempPolicy* RoutingTest::policy_ = nullptr;
azn_creds_h_t RoutingTest::alice_ = nullptr;
azn_creds_h_t RoutingTest::bob_ = nullptr;

}  // namespace routing_test
