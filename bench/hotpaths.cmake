# Benchmarks of the plug-in's per-request paths: the object-space configuration and the
# policy store's decision.
if(TARGET wardex_settings)
  qev_add_bench(config_bench SOURCES config_bench.cpp LIBS wardex_settings wardex_nohost)
endif()

find_package(SQLite3)
if(TARGET policy_testkit AND TARGET zqauthzn AND TARGET SQLite::SQLite3)
  qev_add_bench(policy_bench SOURCES policy_bench.cpp LIBS policy_testkit zqauthzn SQLite::SQLite3)
endif()

# A fresh process per figure: bench/config_load_once [N].
if(TARGET wardex_settings)
  qev_add_bench(config_load_once SOURCES config_load_once.cpp LIBS wardex_settings wardex_nohost)
endif()
