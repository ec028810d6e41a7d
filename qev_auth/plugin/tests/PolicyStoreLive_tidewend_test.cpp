// The policy store changed by zqadmin under a running proxy host: tidewend with the real
// plug-in and 64 worker threads, a real store, a back end on loopback. Every change must be
// seen by the next request on every worker, writes made by the plug-in while zqadmin writes
// must be kept, and the store must stay sound.
//
// That every worker decides after a change is made sure by the back end: a request the
// decision lets through is held there until all of its burst have either arrived or been
// refused, so a burst of 64 that is let through fully has held 64 workers at once, each
// deciding it as its first request after the change. A refusal holds no worker: those steps
// are checked on 64 requests at once, spread over the workers as the host hands them out.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/policy/policy_cfgfile.h"
#include "platform/policy/policy_testkit.h"
#include "testkit/TidewendTestSupport.h"

namespace {

using tidewendtest::PluginStepLines;
using tidewendtest::Server;
using tidewendtest::WriteFile;

constexpr int kWorkers = 64;

std::string Base64(const std::string& in) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? k[v & 63] : '=';
  }
  return out;
}

std::string Basic(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + Base64(user + ":" + password);
}

// Holds each request until every request of the burst has arrived or been refused.
class HoldingBackend {
 public:
  HoldingBackend() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers + 16); };
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mu_);
      ++arrived_;
      if (arrived_ > most_) most_ = arrived_;
      cv_.notify_all();
      // The bound only keeps a broken host from hanging the test; nothing is judged by it.
      cv_.wait_for(lock, std::chrono::seconds(60), [this] { return arrived_ + refused_ >= burst_; });
      res.set_content("held\n", "text/plain");
    });
    port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HoldingBackend() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      burst_ = 0;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  void Begin(int burst) {
    std::lock_guard<std::mutex> lock(mu_);
    burst_ = burst;
    arrived_ = refused_ = most_ = 0;
  }
  void Refused() {
    std::lock_guard<std::mutex> lock(mu_);
    ++refused_;
    cv_.notify_all();
  }
  int MostHeldAtOnce() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_;
  }
  int port = 0;

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int burst_ = 0, arrived_ = 0, refused_ = 0, most_ = 0;
};

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One client connection per worker, kept open between bursts.
class Clients {
 public:
  explicit Clients(int n = kWorkers) {
    for (int i = 0; i < n; ++i) handles_.push_back(curl_easy_init());
  }
  ~Clients() {
    for (CURL* h : handles_) curl_easy_cleanup(h);
  }
  // Sends the request on every connection at once; the statuses, in order.
  std::vector<long> Burst(const std::string& url, const std::string& header,
                          HoldingBackend* backend) {
    std::vector<long> status(handles_.size(), 0);
    backend->Begin(static_cast<int>(handles_.size()));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < handles_.size(); ++i)
      threads.emplace_back([&, i] {
        status[i] = Send(handles_[i], url, header, nullptr);
        if (status[i] != 200) backend->Refused();
      });
    for (auto& t : threads) t.join();
    return status;
  }
  // A GET on a connection of its own; the body, when asked for.
  static long Get(const std::string& url, const std::string& header, std::string* body = nullptr) {
    CURL* h = curl_easy_init();
    long st = Send(h, url, header, nullptr, nullptr, body);
    curl_easy_cleanup(h);
    return st;
  }
  // A form POST on a connection of its own.
  static long Post(const std::string& url, const std::string& header, const std::string& body,
                   std::string* head) {
    CURL* h = curl_easy_init();
    long st = Send(h, url, header, &body, head);
    curl_easy_cleanup(h);
    return st;
  }

 private:
  static long Send(CURL* h, const std::string& url, const std::string& header,
                   const std::string* body, std::string* head = nullptr,
                   std::string* reply = nullptr) {
    std::string headText, bodyText;
    curl_easy_reset(h);
    curl_slist* list = curl_slist_append(nullptr, "Host: host1:80");
    if (!header.empty()) list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 90L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Collect);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &headText);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &bodyText);
    if (body != nullptr) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
      curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body->c_str());
    }
    long status = 0;
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    if (head != nullptr) *head = headText;
    if (reply != nullptr) *reply = bodyText;
    return status;
  }
  std::vector<CURL*> handles_;
};

const char kAdminPassword[] = "Admin-pw-1";

// sha512 hashes: the bursts check hundreds of passwords, each of which yescrypt makes slow.
const char kPolicy[] = R"(
setting password-hash sha512
admin sec_master Admin-pw-1
user alice Alice-pw-1
objectspace /JXproxy
acl root any-other=Tr unauthenticated=Tr user:alice=T
attach /JXproxy root
acl lock any-other=T unauthenticated=T user:alice=Tr
acl staff any-other=T unauthenticated=T user:alice=Tr
attach /JXproxy/reverse/host1/app/private staff
acl change any-other=Trm
attach /JXproxy/reverse/host1/docs/chgpwd change
)";

tidewendtest::Outcome Zqadmin(std::vector<std::string> words) {
  std::vector<std::string> args = {ZQADMIN_BIN, "-a", "sec_master", "-p", kAdminPassword};
  args.insert(args.end(), words.begin(), words.end());
  return tidewendtest::Run(args, true);
}

// Makes a step's change with zqadmin (none: the start); *what gets its words, for messages.
bool Change(const std::vector<std::string>& change, std::string* what) {
  *what = change.empty() ? "(start)" : "";
  for (const auto& w : change) *what += w + " ";
  if (change.empty()) return true;
  tidewendtest::Outcome r = Zqadmin(change);
  EXPECT_EQ(r.status, 0) << *what << r.output;
  return r.status == 0;
}

// An expected status that stands for 401 or 403.
constexpr long kRefused = -1;

// How many of the statuses differ from the one expected.
int Wrong(const std::vector<long>& got, long want) {
  int n = 0;
  for (long s : got) n += want == kRefused ? (s != 401 && s != 403) : s != want;
  return n;
}

// How many of the statuses are the one given.
int Count(const std::vector<long>& got, long status) {
  int n = 0;
  for (long s : got) n += s == status;
  return n;
}

// n requests at once, each on a connection of its own; the statuses.
std::vector<long> AtOnce(int n, const std::string& url, const std::string& header) {
  std::vector<long> status(static_cast<size_t>(n), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] { status[static_cast<size_t>(i)] = Clients::Get(url, header); });
  for (auto& t : threads) t.join();
  return status;
}

class PolicyStoreUnderTidewend : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(policy_.ok()) << policy_.error();
    dir_ = policy_.dir();
    std::filesystem::create_directories(dir_ + "/docs");
    std::filesystem::create_directories(dir_ + "/pages");
    for (const char* page : {"login", "chgpwd", "chgpwd_generic", "chgpwd_old", "chgpwd_new",
                             "chgpwd_verify"})
      WriteFile(dir_ + "/pages/" + page + ".html", std::string(page) + " page\n");
    WriteFile(dir_ + "/usermap.conf", "");
  }
  // tidewend with the plug-in on the store the test kit made (or on the one storeCfg names),
  // its junction /app leading to the back end, the password change form at /docs/chgpwd.
  bool Start(Server* server, int workers, const std::string& global = "",
             const std::string& storeCfg = "", int userCacheMinutes = 0) {
    const std::string p = dir_ + "/pages/";
    // The user cache is off unless asked for: it answers a known password without a hash.
    WriteFile(dir_ + "/osdef.conf",
              "[Global]\nobjectspace_branch_root = /JXproxy/\nobjectspace_branch_reverse = reverse/\n"
              "objectspace_branch_forward = forward/\nreverse_dns_lookup = no\n"
              "login_method = basic\nuser_cache_timeout = " + std::to_string(userCacheMinutes) +
              "\n" + global +
              "form_chgpasswd_submit_url = /docs/chgpwd\nform_chgpasswd_file = " + p + "chgpwd.html\n"
              "form_chgpasswd_response_url = /docs/changed\n"
              "form_chgpasswd_generic_errorfile = " + p + "chgpwd_generic.html\n"
              "form_chgpasswd_oldpasswd_errorfile = " + p + "chgpwd_old.html\n"
              "form_chgpasswd_newpasswd_errorfile = " + p + "chgpwd_new.html\n"
              "form_chgpasswd_verifypasswd_errorfile = " + p + "chgpwd_verify.html\n"
              "[Local: /JXproxy/reverse/host1]\ndomains = host1\n"
              "[Junction: /app = http://127.0.0.1:" + std::to_string(backend_.port) + "/base]\n");
    WriteFile(dir_ + "/kestraneqevas.conf",
              "AuthMethod Tessaly\nTessaly_User_Registry none\nTessaly_DB_Mode local\n"
              "Tessaly_SSL_File " + (storeCfg.empty() ? policy_.cfgFile() : storeCfg) +
              "\nObjectSpace_File " + dir_ + "/osdef.conf\nUserMap_File " + dir_ + "/usermap.conf\n");
    const std::string lib = QEVAUTH_LIB;
    WriteFile(dir_ + "/kestraneproxy.conf",
              "Port 0\nMaxActiveThreads " + std::to_string(workers) + "\n" +
              PluginStepLines(lib, dir_) +
              "Pass /docs/* " + dir_ + "/docs/*\n"
              "Protection WARDEX {\nServerId Wardex\nAuthType Basic\n}\nProtect * WARDEX\n");
    return server->Start(dir_ + "/kestraneproxy.conf");
  }

  // One request; the back end holds nothing.
  long Once(const std::string& url, const std::string& header) {
    backend_.Begin(1);
    return Clients::Get(url, header);
  }
  std::string Logs() {
    std::string all;
    for (const char* log : {"/tidewend-error.log", "/tidewend-trace.log"})
      all += tidewendtest::ReadFile(dir_ + log);
    return all;
  }

  void CacheFollowsEveryChange(int workers);

  policy_testkit::TempPolicy policy_{kPolicy};
  std::string dir_;
  HoldingBackend backend_;
};

TEST_F(PolicyStoreUnderTidewend, EveryChangeIsSeenByTheNextRequestOnEveryWorker) {
  HoldingBackend& backend = backend_;
  // Each burst checks a password on every worker at once: beyond the lockout's limit of
  // checks at once the rest would be refused unchecked.
  ASSERT_EQ(Zqadmin({"admin", "modify", "lockout-attempts", "1000"}).status, 0);
  auto server = std::make_unique<Server>();
  ASSERT_TRUE(Start(server.get(), kWorkers)) << "exit " << server->exitCode;
  auto clients = std::make_unique<Clients>();
  const std::string icons = server->url + "/app/icons/a.gif";
  const std::string privatePage = server->url + "/app/private/a.html";

  // Each step: a change, then what a burst on every worker must get.
  // Each step: a change, then what bursts on every worker must get. The answer that lets
  // through comes first, so that each worker's first decision after the change is the one
  // held and checked.
  struct Probe {
    std::string url;
    std::string header;
    long status;
  };
  struct Step {
    std::vector<std::string> change;  // empty: none (the first burst opens every connection)
    std::vector<Probe> probes;
  };
  const std::string alice = Basic("alice", "Alice-pw-1");
  const std::string dave = Basic("dave", "Dave-pw-77");
  const Step steps[] = {
      {{}, {{icons, "", 200}, {icons, alice, 403}}},
      {{"acl", "attach", "/JXproxy/reverse/host1/app/icons", "lock"},
       {{icons, alice, 200}, {icons, "", 401}}},
      {{"acl", "detach", "/JXproxy/reverse/host1/app/icons"}, {{icons, "", 200}, {icons, alice, 403}}},
      {{"user", "create", "dave", "Dave-pw-77"}, {{privatePage, dave, 403}}},
      {{"acl", "modify", "staff", "set", "user", "dave", "Tr"}, {{privatePage, dave, 200}}},
      // Refused as an unknown name: after the lockout's limit, as a locked account is.
      {{"user", "delete", "dave"}, {{privatePage, dave, kRefused}}},
      // The account made again under the name has none of the old one's rights.
      {{"user", "create", "dave", "Dave-pw-77"}, {{privatePage, dave, 403}}},
  };
  for (const Step& step : steps) {
    std::string what;
    ASSERT_TRUE(Change(step.change, &what));
    for (const Probe& probe : step.probes) {
      std::vector<long> got = clients->Burst(probe.url, probe.header, &backend);
      EXPECT_EQ(Wrong(got, probe.status), 0) << what << probe.url << ": first " << got[0];
      if (probe.status == 200) {
        EXPECT_EQ(backend.MostHeldAtOnce(), kWorkers) << what;
      }
    }
  }

  // The plug-in's password change while zqadmin writes: both are kept.
  int writesFailed = 0;  // read after the join
  std::thread writer([&writesFailed] {
    for (int i = 0; i < 6; ++i) {
      const std::string g = "team" + std::to_string(i);
      writesFailed += Zqadmin({"group", "create", g}).status != 0;
      writesFailed += Zqadmin({"acl", "modify", "staff", "set", "group", g, "Tr"}).status != 0;
    }
  });
  std::string head;
  long changed = Clients::Post(server->url + "/docs/chgpwd", alice,
                               "Password=Alice-pw-1&NewPassword=Alice-new-2&VerifyNewPassword=Alice-new-2",
                               &head);
  writer.join();
  EXPECT_EQ(writesFailed, 0);
  EXPECT_EQ(changed, 302) << head;
  std::vector<long> got = clients->Burst(privatePage, Basic("alice", "Alice-new-2"), &backend);
  EXPECT_EQ(Wrong(got, 200), 0) << "new password: first " << got[0];
  EXPECT_EQ(backend.MostHeldAtOnce(), kWorkers);
  // Once: a burst of wrong passwords would lock the account.
  EXPECT_EQ(Clients::Get(privatePage, Basic("alice", "Alice-pw-1")), 401);
  tidewendtest::Outcome acl = Zqadmin({"acl", "show", "staff"});
  EXPECT_NE(acl.output.find("Entry: group team5 Tr"), std::string::npos) << acl.output;

  clients.reset();
  server.reset();  // stopped: its connections to the store are closed
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(policy_.storePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// A mistyped store path stops the host at start with the path in its log, whichever names it
// (the policy API configuration file, KESTRANE_POLICY_STORE or both); the plug-in's library
// never makes an empty store there.
TEST_F(PolicyStoreUnderTidewend, AMissingStoreStopsTheHostWithItsPathAndIsNotCreated) {
  const std::string missing = dir_ + "/mistyped.db";
  const std::string store = policy_.storePath();
  struct Case {
    std::string configured, environment;
  } cases[] = {{missing, missing}, {missing, store}, {store, missing}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured + " / " + c.environment);
    policy::CfgFile cfg;
    cfg.Set(policy::kAznStanza, policy::kStoreKey, c.configured);
    std::string err;
    ASSERT_TRUE(policy::WriteCfgFile(dir_ + "/missing.conf", cfg, &err)) << err;
    setenv("KESTRANE_POLICY_STORE", c.environment.c_str(), 1);
    for (const char* log : {"/tidewend-error.log", "/tidewend-trace.log"})
      std::filesystem::remove(dir_ + log);
    Server server;
    EXPECT_FALSE(Start(&server, 2, "", dir_ + "/missing.conf"));
    EXPECT_NE(server.exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(missing));
    const std::string errors = tidewendtest::ReadFile(dir_ + "/tidewend-error.log");
    EXPECT_NE(errors.find("the policy store " + missing + " does not exist"), std::string::npos)
        << errors;
  }
  setenv("KESTRANE_POLICY_STORE", store.c_str(), 1);
}

// Ten wrong passwords in a row lock the account: the right one is then refused as locked,
// until an administrator unlocks it. A lock set by hand is told only to the right password.
TEST_F(PolicyStoreUnderTidewend, WrongPasswordsLockTheAccountUntilAnAdministratorUnlocksIt) {
  Server server;
  // Errors and warnings only: every failed login is still told, with its client.
  ASSERT_TRUE(Start(&server, 2, "logging_flags = EW\n")) << "exit " << server.exitCode;
  const std::string page = server.url + "/app/private/a.html";
  const std::string right = Basic("alice", "Alice-pw-1");
  const std::string wrong = Basic("alice", "not-Alice-1");
  ASSERT_EQ(Once(page, right), 200);
  // A success starts the count again: nine wrong, the right one, then nine more still do not lock.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(Once(page, wrong), 401) << i;
  ASSERT_EQ(Once(page, right), 200);
  for (int i = 0; i < 9; ++i) ASSERT_EQ(Once(page, wrong), 401) << i;
  ASSERT_EQ(Once(page, right), 200);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Once(page, wrong), 401) << i;
  EXPECT_EQ(Once(page, right), 403);
  EXPECT_EQ(Once(page, wrong), 403);  // guessing on learns nothing
  EXPECT_NE(Logs().find("Authentication failed for user 'alice' because user's account has been "
                        "disabled or locked out (client 127.0.0.1)"),
            std::string::npos);
  EXPECT_NE(Logs().find("Authentication failed for user 'alice' from 127.0.0.1"), std::string::npos)
      << Logs();
  EXPECT_EQ(Logs().find("not-Alice-1"), std::string::npos);
  EXPECT_NE(Zqadmin({"user", "show", "alice"}).output.find("Account locked: yes"), std::string::npos);

  ASSERT_EQ(Zqadmin({"user", "modify", "alice", "locked", "no"}).status, 0);
  EXPECT_EQ(Once(page, right), 200);
  ASSERT_EQ(Zqadmin({"user", "modify", "alice", "locked", "yes"}).status, 0);
  EXPECT_EQ(Once(page, right), 403);
  EXPECT_EQ(Once(page, wrong), 401);
  EXPECT_EQ(Zqadmin({"user", "modify", "alice", "locked", "maybe"}).status, 2);
  ASSERT_EQ(Zqadmin({"user", "modify", "alice", "locked", "no"}).status, 0);
  EXPECT_EQ(Once(page, right), 200);

  // The number is a setting of the store.
  EXPECT_EQ(Zqadmin({"admin", "modify", "lockout-attempts", "two"}).status, 2);
  ASSERT_EQ(Zqadmin({"admin", "modify", "lockout-attempts", "2"}).status, 0);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Once(page, wrong), 401) << i;
  EXPECT_EQ(Once(page, right), 403);
}

// With the user cache on, a lock by hand, a disabled account and a new password hold at the
// next request of every worker, whatever the cache and each worker's copy of the credentials
// it found last hold; so does a lock after wrong passwords. Right after each change come the
// credentials cached before it.
void PolicyStoreUnderTidewend::CacheFollowsEveryChange(int workers) {
  // Every worker checks the password of a burst at once: the lockout's limit makes room.
  const int limit = workers > 10 ? workers : 10;
  if (limit != 10) {
    ASSERT_EQ(Zqadmin({"admin", "modify", "lockout-attempts", std::to_string(limit)}).status, 0);
  }
  Server server;
  ASSERT_TRUE(Start(&server, workers, "", "", 10)) << "exit " << server.exitCode;
  Clients clients(workers);
  const std::string page = server.url + "/app/private/a.html";
  const std::string right = Basic("alice", "Alice-pw-1");
  const std::string fresh = Basic("alice", "Alice-new-2");
  ASSERT_EQ(Once(page, right), 200);
  struct Step {
    std::vector<std::string> change;
    std::string header;
    long status;
  };
  const Step steps[] = {
      {{}, right, 200},
      {{"user", "modify", "alice", "locked", "yes"}, right, 403},
      {{"user", "modify", "alice", "locked", "no"}, right, 200},
      {{"user", "modify", "alice", "account-valid", "no"}, right, 403},
      {{"user", "modify", "alice", "account-valid", "yes"}, right, 200},
      // The old password is refused (a burst of it is as many wrong passwords, which may lock).
      {{"user", "modify", "alice", "password", "Alice-new-2"}, right, kRefused},
      {{"user", "modify", "alice", "locked", "no"}, fresh, 200},
  };
  for (const Step& step : steps) {
    std::string what;
    ASSERT_TRUE(Change(step.change, &what));
    std::vector<long> got = clients.Burst(page, step.header, &backend_);
    EXPECT_EQ(Wrong(got, step.status), 0) << what << ": first " << got[0];
  }
  // The right password, cached on every worker, once wrong ones have locked the account.
  for (int i = 0; i < limit; ++i)
    ASSERT_EQ(Once(page, Basic("alice", "guess-" + std::to_string(i))), 401) << i;
  std::vector<long> locked = clients.Burst(page, fresh, &backend_);
  EXPECT_EQ(Wrong(locked, 403), 0) << "locked: first " << locked[0];
}

TEST_F(PolicyStoreUnderTidewend, TheUserCacheNeverOutlivesALockADisabledAccountOrANewPassword) {
  CacheFollowsEveryChange(16);
}

// One worker: the credentials it kept from its last request are the first thing the request
// after a change meets.
TEST_F(PolicyStoreUnderTidewend, AWorkersOwnCopyOfItsLastCredentialsNeverOutlivesAChange) {
  CacheFollowsEveryChange(1);
}

// What the store's journal of password checks shows: how many were made, and the most that
// were being made at once.
struct ChecksMade {
  int made = 0;
  int mostAtOnce = 0;
};
ChecksMade ReadChecks(const std::string& journal) {
  ChecksMade out;
  std::istringstream lines(tidewendtest::ReadFile(journal));
  std::string line;
  int now = 0;
  while (std::getline(lines, line)) {
    if (line.compare(0, 1, "+") == 0) {
      ++out.made;
      if (++now > out.mostAtOnce) out.mostAtOnce = now;
    } else if (line.compare(0, 1, "-") == 0) {
      --now;
    }
  }
  return out;
}

// Wrong passwords at once are counted before they are checked: no more than the lockout's
// limit are checked, never more than that at once, and a name that is no account is answered
// as a locked one: with the installed page that tells a person what happened.
TEST_F(PolicyStoreUnderTidewend, ParallelGuessesAreCheckedNoMoreThanTheLimitAndTellNoNames) {
  const std::string journal = dir_ + "/checks.journal";
  setenv("KESTRANE_POLICY_CHECK_JOURNAL", journal.c_str(), 1);
  Server server;
  const bool started =
      Start(&server, 16, "account_locked_errorfile = " LOGIN_PAGES "/account_locked.html\n");
  unsetenv("KESTRANE_POLICY_CHECK_JOURNAL");
  ASSERT_TRUE(started) << "exit " << server.exitCode;
  const std::string page = server.url + "/app/private/a.html";
  constexpr int kGuesses = 64;
  for (const char* name : {"alice", "nobody"}) {
    std::filesystem::remove(journal);
    std::vector<long> got = AtOnce(kGuesses, page, Basic(name, "not-the-pw-1"));
    // Refused unchecked while the limit's checks are being made, as wrong passwords are.
    EXPECT_GE(Count(got, 401), 10) << name;
    EXPECT_EQ(Count(got, 401) + Count(got, 403), kGuesses) << name;
    // Once the limit's checks were answered, the account is locked. (Whether any of the
    // guesses at once came after that depends on how the machine ran them.)
    EXPECT_EQ(Clients::Get(page, Basic(name, "not-the-pw-1")), 403) << name;
    const ChecksMade checks = ReadChecks(journal);
    EXPECT_EQ(checks.made, 10) << name;
    EXPECT_LE(checks.mostAtOnce, 10) << name;
  }
  std::string lockedBody, unknownBody;
  EXPECT_EQ(Clients::Get(page, Basic("alice", "Alice-pw-1"), &lockedBody), 403);
  EXPECT_EQ(Clients::Get(page, Basic("nobody", "Alice-pw-1"), &unknownBody), 403);
  EXPECT_NE(lockedBody.find("This account is locked or disabled"), std::string::npos) << lockedBody;
  EXPECT_EQ(lockedBody, unknownBody);
}

// Password checks cut short by a crash count for nothing: after the host was killed while it
// checked, the right password is accepted at once by the host started again, and no lock was
// set. While the lockout's limit of checks is being made, every further login is refused at
// once as a wrong password is and holds no worker: the host answers them all, and a public
// page, while the checks go on.
TEST_F(PolicyStoreUnderTidewend, ChecksCutShortByACrashCountForNothingAndNoLoginWaits) {
  ASSERT_EQ(Zqadmin({"admin", "modify", "lockout-attempts", "3"}).status, 0);
  WriteFile(dir_ + "/docs/public.html", "public page\n");
  // A hash that takes the better part of an hour to check: alice's checks are still being
  // made when the host is killed.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(policy_.storePath().c_str(), &db), SQLITE_OK);
  auto exec = [&](const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  };
  ASSERT_TRUE(exec("CREATE TEMP TABLE kept AS SELECT pwhash FROM users WHERE name = 'alice'"));
  ASSERT_TRUE(exec("UPDATE users SET pwhash = '$6$rounds=999999999$slowslow$" + std::string(86, 'A') +
                   "' WHERE name = 'alice'"));

  auto server = std::make_unique<Server>();
  ASSERT_TRUE(Start(server.get(), 8)) << "exit " << server->exitCode;
  const std::string page = server->url + "/app/private/a.html";
  constexpr int kLogins = 12, kLimit = 3;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<long> answered;
  std::vector<std::thread> logins;
  for (int i = 0; i < kLogins; ++i)
    logins.emplace_back([&] {
      long st = Clients::Get(page, Basic("alice", "Alice-pw-1"));
      std::lock_guard<std::mutex> lock(mu);
      answered.push_back(st);
      cv.notify_all();
    });
  {
    std::unique_lock<std::mutex> lock(mu);
    // The bound only keeps a broken host from hanging the test; nothing is judged by it.
    cv.wait_for(lock, std::chrono::seconds(120),
                [&] { return answered.size() >= static_cast<size_t>(kLogins - kLimit); });
    EXPECT_EQ(answered.size(), static_cast<size_t>(kLogins - kLimit));
    EXPECT_EQ(Count(answered, 401), kLogins - kLimit);
  }
  EXPECT_EQ(Clients::Get(server->url + "/docs/public.html", ""), 200);

  server->Kill(SIGKILL);
  for (auto& t : logins) t.join();
  ASSERT_TRUE(exec("UPDATE users SET pwhash = (SELECT pwhash FROM kept) WHERE name = 'alice'"));
  sqlite3_close(db);
  server = std::make_unique<Server>();
  ASSERT_TRUE(Start(server.get(), 8)) << "exit " << server->exitCode;
  EXPECT_EQ(Once(server->url + "/app/private/a.html", Basic("alice", "Alice-pw-1")), 200);
  EXPECT_NE(Zqadmin({"user", "show", "alice"}).output.find("Account locked: no"), std::string::npos);
}

// A store put in place of the running one by rename is never read with the -wal and -shm of
// the file it replaced: the change made after the backup was taken stands in that live WAL,
// where a connection to the renamed file would find it. A moment after the rename every
// worker reads the renamed file whole, and so does zqadmin; once the proxy stops, the file
// still holds what was put there, and the proxy started again reads it. The README's restore
// under a running proxy, written into the store by SQLite, is seen at once.
TEST_F(PolicyStoreUnderTidewend, AStoreRenamedIntoPlaceIsReadWholeAndKeptAsItWas) {
  constexpr int kRestoreWorkers = 16;
  ASSERT_EQ(Zqadmin({"admin", "modify", "lockout-attempts", "1000"}).status, 0);  // bursts of 16
  auto server = std::make_unique<Server>();
  ASSERT_TRUE(Start(server.get(), kRestoreWorkers)) << "exit " << server->exitCode;
  Clients clients(kRestoreWorkers);
  const std::string page = server->url + "/app/private/a.html";
  const std::string alice = Basic("alice", "Alice-pw-1");
  std::vector<long> got = clients.Burst(page, alice, &backend_);
  ASSERT_EQ(Wrong(got, 200), 0) << "before: first " << got[0];

  // The backup, as the README makes it (its owner's alone), taken while alice has her right;
  // it is taken from her after it, a change that only the live WAL holds.
  const std::string store = policy_.storePath();
  auto backUp = [&](const std::string& to) {
    tidewendtest::Outcome r = tidewendtest::Run(
        {"bash", "-c", "(umask 077; sqlite3 \"$0\" \".backup $1\")", store, to}, true);
    EXPECT_EQ(r.status, 0) << r.output;
    struct stat st;
    EXPECT_EQ(stat(to.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << to;
  };
  auto staffLists = [&] {
    return Zqadmin({"acl", "show", "staff"}).output.find("alice") != std::string::npos;
  };
  const std::string copy = dir_ + "/granted.db";
  backUp(copy);
  ASSERT_EQ(Zqadmin({"acl", "modify", "staff", "remove", "user", "alice"}).status, 0);
  got = clients.Burst(page, alice, &backend_);
  ASSERT_EQ(Wrong(got, 403), 0) << "revoked: first " << got[0];
  ASSERT_GT(std::filesystem::file_size(store + "-wal"), 0u);
  ASSERT_EQ(std::rename(copy.c_str(), store.c_str()), 0);
  // The first answer that reads the renamed file; the bound only keeps a broken host from
  // hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Once(page, alice) != 200 && std::chrono::steady_clock::now() < deadline) {
  }
  got = clients.Burst(page, alice, &backend_);
  EXPECT_EQ(Wrong(got, 200), 0) << "renamed: first " << got[0];
  EXPECT_EQ(backend_.MostHeldAtOnce(), kRestoreWorkers);
  EXPECT_TRUE(staffLists()) << "zqadmin read the old file's WAL";

  // Stopped, the proxy leaves the renamed file as it was put there; started again, reads it.
  server.reset();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT count(*) FROM acl_entries WHERE subject = 'alice' AND"
                                 " acl_id = (SELECT id FROM acls WHERE name = 'staff')",
                                 -1, &q, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(q, 0), 1) << "the old file's WAL was written into the restore";
    sqlite3_finalize(q);
    sqlite3_close(db);
  }
  server = std::make_unique<Server>();
  ASSERT_TRUE(Start(server.get(), kRestoreWorkers)) << "exit " << server->exitCode;
  const std::string restarted = server->url + "/app/private/a.html";
  got = clients.Burst(restarted, alice, &backend_);
  EXPECT_EQ(Wrong(got, 200), 0) << "restarted: first " << got[0];

  // The README's restore of a running store, written into it by SQLite itself.
  ASSERT_EQ(Zqadmin({"acl", "modify", "staff", "remove", "user", "alice"}).status, 0);
  backUp(dir_ + "/revoked.db");
  ASSERT_EQ(Zqadmin({"acl", "modify", "staff", "set", "user", "alice", "Tr"}).status, 0);
  got = clients.Burst(restarted, alice, &backend_);
  ASSERT_EQ(Wrong(got, 200), 0) << "granted: first " << got[0];
  ASSERT_EQ(tidewendtest::Run({"sqlite3", store, ".restore " + dir_ + "/revoked.db"}, true).status, 0);
  got = clients.Burst(restarted, alice, &backend_);
  EXPECT_EQ(Wrong(got, 403), 0) << "restored in place: first " << got[0];
  EXPECT_FALSE(staffLists());
}

}  // namespace
