// One access decision in the policy store at 10 and 100,000 protected objects (every tenth
// with an ACL of its own): the store's own decision on one connection, and the decision
// through the authorization library, which takes its connection for each call.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "platform/policy/policy_store.h"
#include "platform/policy/policy_testkit.h"
#include "platform/policy/zqauthzn.h"

namespace {

const char kScript[] = R"(
user alice pw1
group staff alice
objectspace /JXproxy
acl root any-other=Tr unauthenticated=T
acl docs any-other=T group:staff=Tr
acl leaf any-other=T user:alice=Trx
attach /JXproxy root
attach /JXproxy/host docs
)";

std::string ObjectPath(int i) {
  return "/JXproxy/host/d" + std::to_string(i / 100) + "/f" + std::to_string(i % 100);
}

// The objects go in by plain SQL in one transaction: the store's own calls would make the
// set-up, not the decision, the long part of the run.
bool AddObjects(const std::string& storePath, int n) {
  sqlite3* db = nullptr;
  if (sqlite3_open(storePath.c_str(), &db) != SQLITE_OK) return false;
  bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* obj = nullptr;
  sqlite3_stmt* att = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO objects(path, type, description) VALUES(?1, 4, '')",
                                -1, &obj, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_prepare_v2(db,
                                "INSERT INTO attachments(path, acl_id)"
                                " SELECT ?1, id FROM acls WHERE name = 'leaf'",
                                -1, &att, nullptr) == SQLITE_OK;
  for (int i = 0; ok && i < n; ++i) {
    const std::string p = ObjectPath(i);
    sqlite3_bind_text(obj, 1, p.c_str(), -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(obj) == SQLITE_DONE;
    sqlite3_reset(obj);
    if (ok && i % 10 == 0) {
      sqlite3_bind_text(att, 1, p.c_str(), -1, SQLITE_TRANSIENT);
      ok = sqlite3_step(att) == SQLITE_DONE;
      sqlite3_reset(att);
    }
  }
  sqlite3_finalize(obj);
  sqlite3_finalize(att);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// One store at a time: the library follows the store that the environment names.
policy_testkit::TempPolicy* StoreOf(int n) {
  static std::unique_ptr<policy_testkit::TempPolicy> current;
  static int currentN = -1;
  if (currentN != n) {
    current.reset();
    current.reset(new policy_testkit::TempPolicy(kScript));
    currentN = n;
    if (!current->ok() || !AddObjects(current->storePath(), n)) return nullptr;
  }
  return current.get();
}

// The object asked about: half way through the table, under an ACL of its own.
std::string Probe(int n) { return ObjectPath(n / 2 - (n / 2) % 10); }

void BM_policy_store_decide(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  policy_testkit::TempPolicy* tp = StoreOf(n);
  std::unique_ptr<policy::Store> store;
  if (tp == nullptr || !policy::Store::Open(tp->storePath(), &store).ok()) {
    state.SkipWithError("no store");
    return;
  }
  policy::Subject alice;
  alice.unauthenticated = false;
  alice.user = "alice";
  alice.groups = {"staff"};
  const std::string object = Probe(n);
  bool permitted = false;
  if (!store->Decide(alice, object, "x", &permitted).ok() || !permitted) {
    state.SkipWithError("alice may not execute the object");
    return;
  }
  for (auto _ : state) {
    store->Decide(alice, object, "x", &permitted);
    benchmark::DoNotOptimize(permitted);
  }
}
BENCHMARK(BM_policy_store_decide)->Arg(10)->Arg(100000)->Unit(benchmark::kMicrosecond);

azn_creds_h_t gCreds = nullptr;
std::string gObject;

void BM_policy_azn_decision(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (state.thread_index() == 0) {
    policy_testkit::TempPolicy* tp = StoreOf(n);
    azn_attrlist_h_t data = nullptr;
    azn_attrlist_create(&data);
    if (tp) azn_attrlist_add_entry(data, azn_init_cfg_file, tp->cfgFile().c_str());
    azn_status_t st = tp ? azn_initialize(data, nullptr) : ZQAZN_E_CONFIG;
    azn_attrlist_delete(&data);
    zqazn_ldap_mech_info rec = {};
    rec.principal = "alice";
    azn_buffer_desc info = {sizeof rec, &rec};
    gCreds = nullptr;
    if (st == AZN_S_COMPLETE) st = azn_id_get_creds(nullptr, QZ_LDAP, &info, &gCreds);
    gObject = Probe(n);
    int permission = AZN_C_NOT_PERMITTED;
    if (st == AZN_S_COMPLETE)
      st = azn_decision_access_allowed(gCreds, gObject.c_str(), azn_operation_execute, &permission);
    if (st != AZN_S_COMPLETE || permission != AZN_C_PERMITTED)
      state.SkipWithError("alice may not execute the object");
  }
  for (auto _ : state) {
    int permission;
    azn_decision_access_allowed(gCreds, gObject.c_str(), azn_operation_execute, &permission);
    benchmark::DoNotOptimize(permission);
  }
  if (state.thread_index() == 0) {
    azn_creds_delete(&gCreds);
    azn_shutdown();
  }
}
BENCHMARK(BM_policy_azn_decision)
    ->Arg(10)
    ->Arg(100000)
    ->Threads(1)
    ->Threads(2)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
