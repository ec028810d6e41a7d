// kestraneproxy.conf: the directives and rule lines that tidewend reads.
#ifndef PLATFORM_TIDEWEND_TIDEWEND_CONFIG_H
#define PLATFORM_TIDEWEND_TIDEWEND_CONFIG_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

enum TwRuleKind { TW_RULE_PASS, TW_RULE_FAIL, TW_RULE_EXEC, TW_RULE_MAP, TW_RULE_SERVICE, TW_RULE_PROXY };

struct TwRule {
    TwRuleKind kind = TW_RULE_PASS;
    std::string tmpl;    // URL template, at most one '*'
    std::string target;  // path, URL or "library:function"; may be empty (Fail, Proxy)
    int line = 0;
};

// A step binding "library:function [argument]".
struct TwStepRef {
    std::string library;
    std::string function;
    std::string argument;  // ServerInit: the INIT_STRING
    std::string tmpl;      // Authorization: the URL template
    int line = 0;
};

struct TwDatamorphRef {
    std::string library;
    std::string open, write, close, error;
    int line = 0;
};

struct TwProtection {
    std::string name;
    std::string serverId;  // the realm of the Basic challenge
    std::string authType = "Basic";
    std::string mask = "All@(*)";
    int line = 0;
};

struct TwProtect {
    std::string tmpl;
    std::string protection;
    int line = 0;
};

struct TwConfig {
    std::string path;  // the file read (RULE_FILE_PATH)
    std::string dir;   // its folder; relative paths in the file are taken from here
    int port = 80;
    std::string bindAddress = "127.0.0.1";
    int maxActiveThreads = 40;
    size_t maxBodySize = 10u * 1024u * 1024u;
    // A request head must arrive whole within this time; an idle keep-alive
    // connection waits this long for its next request (neither holds a worker).
    int requestHeadTimeout = 10;
    int keepAliveTimeout = 5;
    // A back end must answer a request whole within this time (and take its connection
    // within the smaller of this and 15 seconds); the request is answered 502 otherwise.
    int proxyTimeout = 300;
    std::vector<TwStepRef> serverInit, preExit, authorization, serverTerm;
    std::vector<TwDatamorphRef> datamorph;
    bool datamorphedWarning = false;
    std::vector<TwRule> rules;
    std::map<std::string, std::string> types;  // ".ext" in lower case -> content type
    std::vector<TwProtection> protections;
    std::vector<TwProtect> protects;
    std::string traceLog, errorLog;
    std::string sslCertFile, sslKeyFile, sslClientCaFile;
    std::string qosControl;  // QOS_CONTROL when not empty
};

// Parses the text of a configuration file. Every error names its line
// ("file:12: unknown directive 'Foo'"); the result is false when any was found.
bool TwParseConfig(const std::string& text, const std::string& path, TwConfig* cfg,
                   std::vector<std::string>* errors);
bool TwLoadConfig(const std::string& path, TwConfig* cfg, std::vector<std::string>* errors);

// Template matching: "*" stands for any text (also empty); a template without
// it matches only itself. On a match *star holds what "*" covered.
bool TwMatchTemplate(const std::string& tmpl, const std::string& url, std::string* star);
// The target with its "*" replaced by star (a target without "*" stays as it is).
std::string TwSubstitute(const std::string& target, const std::string& star);

#endif
