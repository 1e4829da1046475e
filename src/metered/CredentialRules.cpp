// The credential redactor's table of rules: regular expressions for the forms
// that are regular languages (vendors' tokens by their prefixes, tools'
// password options, SQL, protocol commands, connection strings, Dockerfile's
// ENV, cookie files, webhook addresses), each with the keywords one of which
// a text must hold for it to run, and what of a match is the secret. A new
// token format or command-line form is a new row of `kRules`.
//
// Contract
// - Reads: the text and the same text lower-cased (for the keywords).
// - Returns: appends, per match of every row whose keywords the text holds,
//   the span `Take` says: the match, its first group, or the value `valueAt`
//   (CredentialValues.cpp) reads after it (after a name the group names a
//   secret by, for `namedValue` and `namedLine`). Matching goes on after the
//   match, or after the value read. A span covers a whole token and nothing
//   around it: a scheme's word, a name, an operator stay as they are written.
// - The table is compiled once, on first use, for bytes (Latin-1: a byte is
//   a character); `rulesReady` says whether every row compiled.
// - Cost: RE2 matches in time linear in the text for every pattern and text.
//   The keyword test costs a table of the text's bytes (and of its byte pairs
//   from `KeywordFinder::kPairsFrom` bytes) plus a search per keyword that
//   passes it. A value read after a match is read at most `kMaxValue` bytes
//   past the match (`valueAt`'s default bound; one that runs on is cut there
//   and redacted whole), and matching goes on past it, kept or not.
#include "metered/CredentialRedactor.h"

#include <re2/re2.h>

#include <array>
#include <cstring>
#include <memory>

namespace velmora::credential_redaction::detail {

namespace {

// What of a match is the secret.
enum class Take {
    match,        // the whole match
    group,        // its first group
    value,        // the value that follows the match (`valueAt`)
    namedValue,   // the value that follows the match, when its first group names a secret
    literal,      // the value that follows the match, when it is a quoted literal
    namedLine,    // the rest of the line after the match, when its first group names a secret
    tokenPath,    // the path after the match (an address's host) from its first segment that holds a token
};

struct Rule {
    // Lower case, separated by spaces: the rule runs only on a text (lower
    // cased) that holds one of them. Empty: it always runs.
    std::string_view keywords;
    // RE2 syntax, matched against bytes (Latin-1 mode: a byte is a character).
    std::string_view pattern;
    Take take = Take::match;
};

// Vendors' token shapes are those of their published prefixes (as the widely
// used secret-scanning rule sets list them), each from a word boundary; the
// others read structure.
constexpr Rule kRules[] = {
    // --- Structure
    // A private key block, also one cut off before its end line; and a PuTTY key file.
    {"private key",
     R"(-----BEGIN (?:[A-Z0-9]+ ){0,3}PRIVATE KEY(?: BLOCK)?-----(?s:.)*?(?:-----END (?:[A-Z0-9]+ ){0,3}PRIVATE KEY(?: BLOCK)?-----|\z))"},
    {"putty-user-key-file", R"(PuTTY-User-Key-File-[0-9]+:(?s:.)*?(?:Private-MAC: *[0-9a-fA-F]+|\z))"},
    // The user information of an address that carries a password.
    {"://", R"(://([^\s/?#@:"<>\\]*:[^\s/?#@"<>\\]*)@)", Take::group},
    // A bearer credential after its scheme's word (in any case, kept as it is
    // written): the whole token, to the next white space, quote, bracket or
    // separator, though it holds characters no token should ("ab*cd"). The
    // word ends no other word ("--oauth2-bearer X" is an option, whose value
    // the option rule reads), and what follows it must hold a letter or digit
    // ("bearer += x" is an operator), on the same line ("name: bearer" and
    // a "value:" below it). A challenge's parameters after it ("Bearer
    // realm=\"api\"") are no credential.
    {"bearer",
     R"((?i)(?:^|[^A-Za-z0-9_.-])bearer[ \t]+(?:(?:realm|scope|error|error_description|error_uri)=|([._~+/-]*[A-Za-z0-9][^\s"'`\\,;&|<>()\[\]{}]*)))",
     Take::group},
    // Command-line options whose name says they hold a secret: "--password x",
    // "--api-key=x", "-storepass x".
    {"-", R"((?:^|[\s"'(=])--?([A-Za-z][A-Za-z0-9_.-]*)(?:=|[ \t]+))", Take::namedValue},
    // The password of "user:password" after curl's "-u"/"--user"/"--proxy-user",
    // and of "user%password" after the SMB tools' "-U".
    {"-u", R"((?:^|[\s"'(])(?:-u|-U|--user|--proxy-user)(?:[ \t]+|=)["']?[^\s:"']*:([^\s"']+))", Take::group},
    {"smbclient rpcclient smbcacls smbget",
     R"(\b(?:smbclient|rpcclient|smbcacls|smbget)\b[^\n;|&]*?[ \t](?:-U|--user)(?:[ \t]+|=)["']?[^\s%"']*%([^\s"']+))",
     Take::group},
    // Short password options of common tools, later on the command's line:
    // joined only where the tool reads "-p x" as something else (MySQL's
    // database), joined or apart elsewhere.
    {"mysql mariadb",
     R"((?:^|[^A-Za-z0-9_.-])(?:mysql|mysqldump|mysqladmin|mysqlimport|mysqlcheck|mysqlshow|mysqlpump|mysqlsh|mariadb|mariadb-dump|mariadb-admin)(?:[ \t][^\n;|&]*?)?[ \t]-p)",
     Take::value},
    {"7z", R"((?:^|[^A-Za-z0-9_.-])7z[az]?(?:[ \t][^\n;|&]*?)?[ \t]-p)", Take::value},
    {"login sshpass twine mongo rdesktop",
     R"((?:^|[^A-Za-z0-9_.-])(?:(?:docker|podman|nerdctl|buildah|skopeo|oras|helm(?:[ \t]+registry)?|az|cf|oc)[ \t]+login|sshpass|twine|mongo|mongosh|mongodump|mongorestore|mongoexport|mongoimport|rdesktop)(?:[ \t][^\n;|&]*?)?[ \t]-p(?:[ \t]+|=)?)",
     Take::value},
    {"zip sqlcmd bcp mosquitto",
     R"((?:^|[^A-Za-z0-9_.-])(?:zip|unzip|sqlcmd|bcp|mosquitto_pub|mosquitto_sub)(?:[ \t][^\n;|&]*?)?[ \t]-P(?:[ \t]+|=)?)",
     Take::value},
    {"ldap", R"((?:^|[^A-Za-z0-9_.-])ldap[a-z]+(?:[ \t][^\n;|&]*?)?[ \t]-w(?:[ \t]+|=)?)", Take::value},
    {"-cli", R"((?:^|[^A-Za-z0-9_.-])(?:redis|valkey|keydb)-cli(?:[ \t][^\n;|&]*?)?[ \t]-a(?:[ \t]+|=)?)", Take::value},
    {"plink pscp psftp", R"((?:^|[^A-Za-z0-9_.-])(?:plink|pscp|psftp)(?:[ \t][^\n;|&]*?)?[ \t]-pw(?:[ \t]+|=)?)",
     Take::value},
    // Password options of tools that write the password after a word of
    // their own: OpenSSL's "-passin pass:x", curl's "--cert file:x", lftp's
    // "-u user,x", FreeRDP's "/p:x".
    {"pass:", R"((?:^|[\s"'])-(?:passin|passout|pass|password|kpass)(?:[ \t]+|=)pass:)", Take::value},
    // OpenSSL's "-k password" and "-K hexkey" (enc), and the password that
    // htpasswd's "-b" takes as its last argument.
    {"openssl", R"(\bopenssl\b[^\n;|&]*?[ \t]-[kK](?:[ \t]+|=))", Take::value},
    {"htpasswd",
     R"((?m)\bhtpasswd(?:[ \t]+-[A-Za-z]+)*?[ \t]+-[A-Za-z]*b[A-Za-z]*(?:[ \t]+[^\s;|&]+)*?[ \t]+([^\s;|&]+)[ \t]*(?:$|[;|&]))",
     Take::group},
    {"curl", R"(\bcurl\b[^\n;|&]*?[ \t](?:--cert|-E)(?:[ \t]+|=)["']?[^\s:"']+:([^\s"']+))", Take::group},
    {"lftp", R"(\blftp\b[^\n;|&]*?[ \t](?:-u|--user)(?:[ \t]+|=)["']?[^\s,"']*,([^\s"']+))", Take::group},
    {"freerdp", R"((?:^|[\s"'/])[a-z-]*freerdp3?\b[^\n;|&]*?[ \t]/(?:p|gp|pth):)", Take::value},
    // HCL's variable block: its default is the value of the variable it
    // names ('variable "db_password" { default = "..." }').
    {"variable", R"re((?:^|[\s{;])variable[ \t]+"([^"\s]{1,128})"[ \t]*\{[^{}]*?\bdefault[ \t]*=[ \t]*)re",
     Take::namedValue},
    // "NAME value" of a Dockerfile's ENV, of csh's and Apache's setenv and of
    // fish's "set -x": the rest of the line is the value.
    {"env setenv set",
     R"((?m)^[ \t]*(?:ENV|setenv|SetEnv|set(?:[ \t]+-[A-Za-z]+)+)[ \t]+([A-Za-z_][A-Za-z0-9_.-]*)[ \t]+)",
     Take::namedLine},
    // Configuration directives written "name value" that name a password:
    // Redis's "requirepass" and "masterauth" (also set through "CONFIG SET"),
    // OpenLDAP's "rootpw" and an LDAP client's "bindpw". A commented-out
    // sample ("# requirepass foobared") stays.
    {"pass auth pw",
     R"((?mi)(?:^[ \t]*|\bconfig[ \t]+set[ \t]+)(?:requirepass|masterauth|rootpw|bindpw)[ \t]+)", Take::value},
    // SQL: "IDENTIFIED BY x" (also "IDENTIFIED WITH plugin BY x"), and a
    // quoted literal after PASSWORD ("WITH PASSWORD 'x'", "PASSWORD('x')").
    {"identified", R"((?i)\bIDENTIFIED(?:[ \t]+WITH[ \t]+[A-Za-z0-9_]+)?[ \t]+BY(?:[ \t]+PASSWORD)?[ \t]+)", Take::value},
    {"password", R"((?i)\bPASSWORD(?:[ \t]+|[ \t]*\([ \t]*))", Take::literal},
    // MySQL's "SET PASSWORD FOR user = 'x'".
    {"password", R"((?i)\bSET[ \t]+PASSWORD[ \t]+FOR[ \t]+[^\s=]+[ \t]*=[ \t]*)", Take::literal},
    // Protocol commands as transcripts show them: "PASS x" (FTP, POP3),
    // "AUTH x", "AUTH user x" (Redis), "AUTH PLAIN x" (SMTP), "a1 LOGIN user x"
    // (IMAP); in capitals, alone on their line, after a transcript's marker
    // or a command tag. A word of capitals alone is a mechanism ("AUTH
    // LOGIN"), not a password.
    {"pass auth login",
     R"((?m)^(?:[A-Za-z]:[ \t]*|[<>]+[ \t]*)?(?:[A-Za-z0-9.*]+ )?(?:PASS|AUTH(?: (?:PLAIN|LOGIN|XOAUTH2|OAUTHBEARER))?(?: [A-Za-z0-9_.@+-]+)?|LOGIN [A-Za-z0-9_.@+-]+) ([^\s]*[^A-Z\s][^\s]*)[ \t]*\r?$)",
     Take::group},
    // Connection strings that are no addresses: a Go driver's
    // "user:password@tcp(host)" (or "@/dbname"), Oracle's "user/password@db" after its tools
    // or CONNECT and in JDBC's thin form, a ".pgpass" line
    // (host:port:database:user:password).
    {"@tcp( @tcp6( @udp( @unix( @/",
     R"((?:^|[\s"'=(,;])[^\s:@/"'()=,;]+:([^\s"']+)@(?:(?:tcp6?|udp|unix)\(|/[A-Za-z0-9_]))", Take::group},
    // Oracle's Easy Connect: "user/password@//host:port/service".
    {"@//", R"((?:^|[\s"'=(,;])[A-Za-z0-9_$#.]+/([^\s/@"']+)@//[A-Za-z0-9])", Take::group},
    {"sqlplus sqlldr expdp impdp rman dgmgrl sqlcl",
     R"((?i)\b(?:sqlplus|sqlldr|expdp|impdp|rman|dgmgrl|sqlcl)\b[^\n;|&]*?[ \t=]["']?[A-Za-z0-9_$#.]+/([^\s/@"']+))",
     Take::group},
    {"conn", R"((?i)\bconn(?:ect)?[ \t]+["']?[A-Za-z0-9_$#.]+/([^\s/@"']+)@)", Take::group},
    {"jdbc:oracle:", R"((?i)\bjdbc:oracle:[a-z0-9]+:[^\s/@"':]+/([^\s@"']+)@)", Take::group},
    {":", R"((?m)^[A-Za-z0-9_.*-]+:(?:[0-9]{1,5}|\*):[^:\s]+:[^:\s]+:([^\r\n]+)$)", Take::group},
    // A cookie of a "cookies.txt" file: seven fields apart by tabs, the
    // last the value.
    {"\ttrue\t \tfalse\t",
     R"((?m)^(?:#HttpOnly_)?[^\s#][^\t\r\n]*\t(?:TRUE|FALSE)\t[^\t\r\n]*\t(?:TRUE|FALSE)\t-?[0-9]+\t[^\t\r\n]*\t([^\t\r\n]+))",
     Take::group},
    // Webhook addresses: the path after the host is the credential. On a
    // host no rule knows, the address a name calls a webhook's
    // ("ALERTS_WEBHOOK_URL=https://host/hooks/<token>"): the scheme and host
    // stay, the path from its first segment that holds a token goes.
    {"webhook",
     R"((?i)webhooks?(?:[ _.-]?(?:url|uri|address|endpoint))?["']?[ \t]*[:=][ \t]*["']?[a-z][a-z0-9+.-]*://[^/\s"'<>\\]+)",
     Take::tokenPath},
    {"hooks.slack.com", R"(\bhooks\.slack\.com/(?:services|workflows|triggers)/([A-Za-z0-9_+/-]+))", Take::group},
    {"discord", R"(\bdiscord(?:app)?\.com/api/webhooks/[0-9]+/([A-Za-z0-9_-]+))", Take::group},
    {"webhook.office.com", R"(\bwebhook\.office\.com/webhookb2/([A-Za-z0-9@/_-]+))", Take::group},
    // An account id and its token, as a messaging service's examples pair them.
    {"ac", R"(\bAC[0-9a-fA-F]{32}:([0-9a-fA-F]{32})\b)", Take::group},
    // A bot's id and its token (the id before the colon stays).
    {":aa", R"([0-9]{8,10}:(AA[A-Za-z0-9_-]{30,}))", Take::group},
    // Tokens of services whose tokens have no prefix of their own: in a text
    // that names the service, or assigned to a name that holds it.
    {"okta", R"(\b00[A-Za-z0-9_-]{40}\b)"},
    {"heroku",
     R"((?i)heroku[A-Za-z0-9_. -]*["']?[ \t]*[:=][ \t]*["']?([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\b)",
     Take::group},
    // Identity-platform client secrets: three characters, a digit, "Q~".
    {"q~", R"((?:^|[^A-Za-z0-9_~.-])([A-Za-z0-9_~.]{3}[0-9]Q~[A-Za-z0-9_~.-]{31,34})(?:[^A-Za-z0-9_~.-]|$))",
     Take::group},
    {".", R"(\b[MNO][A-Za-z0-9]{23,27}\.[A-Za-z0-9_-]{6,7}\.[A-Za-z0-9_-]{27,40}\b)"},  // Discord bot tokens
    {"-us", R"(\b([0-9a-f]{32})-us[0-9]{1,2}\b)", Take::group},                            // Mailchimp
    {"-", R"(\b[0-9a-f]{32}-[0-9a-f]{8}-[0-9a-f]{8}\b)"},                                    // Mailgun

    // --- Prefixes
    // JSON web tokens: the base64url of a JSON object opening with a quoted key.
    {"eyj", R"(\beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9._-]+)"},
    {"ghp_ gho_ ghu_ ghs_ ghr_", R"(\bgh[pousr]_[A-Za-z0-9]{20,})"},  // GitHub (ghs_: Actions)
    {"github_pat_", R"(\bgithub_pat_[A-Za-z0-9_]{20,})"},
    {"gl", R"(\bgl(?:pat|dt|rt|rtr|ptt|soat|ft|imt|agent|cbt|oas|wt|ffct)-[A-Za-z0-9_-]{20,})"},  // GitLab
    {"gr1348941", R"(\bGR1348941[A-Za-z0-9_-]{20,})"},
    {"xox", R"(\bxox[abcdposre]-[A-Za-z0-9-]{10,})"},  // Slack (xoxc, xoxd: a signed-in browser's)
    {"xapp-", R"(\bxapp-[0-9]+-[A-Za-z0-9-]{10,})"},
    {"sk_ rk_", R"(\b[sr]k_(?:live|test)_[A-Za-z0-9]{10,})"},  // Stripe
    {"whsec_", R"(\bwhsec_[A-Za-z0-9+/=]{20,})"},
    {"akia asia abia acca a3t", R"(\b(?:A3T[A-Z0-9]|AKIA|ASIA|ABIA|ACCA)[A-Z0-9]{16}\b)"},  // AWS
    {"iqojb3jpz2lu fwogzxivyxdz", R"(\b(?:IQoJb3JpZ2lu|FwoGZXIvYXdz)[A-Za-z0-9/+=]{40,})"},
    {"aiza", R"(\bAIza[A-Za-z0-9_-]{35})"},  // Google
    {"gocspx-", R"(\bGOCSPX-[A-Za-z0-9_-]{20,})"},
    {"ya29.", R"(\bya29\.[A-Za-z0-9_-]{20,})"},
    {"1//0", R"(\b1//0[A-Za-z0-9_-]{30,})"},
    {"sk- rk-", R"(\b[sr]k-[A-Za-z0-9_-]{8,})"},  // model providers (sk-proj-, sk-ant-, ...)
    {"xai-", R"(\bxai-[A-Za-z0-9]{40,})"},
    {"gsk_", R"(\bgsk_[A-Za-z0-9]{40,})"},
    {"pplx-", R"(\bpplx-[A-Za-z0-9]{40,})"},
    {"r8_", R"(\br8_[A-Za-z0-9]{30,})"},
    {"pcsk_", R"(\bpcsk_[A-Za-z0-9_]{40,})"},
    {"lsv2_", R"(\blsv2_(?:pt|sk)_[a-f0-9]{32}_[a-f0-9]{10})"},
    {"hf_", R"(\bhf_[A-Za-z0-9]{30,})"},  // Hugging Face
    {"api_org_", R"(\bapi_org_[A-Za-z0-9]{30,})"},
    {"npm_", R"(\bnpm_[A-Za-z0-9]{30,})"},
    {"pypi-", R"(\bpypi-AgE[A-Za-z0-9_-]{20,})"},
    {"rubygems_", R"(\brubygems_[a-f0-9]{48})"},
    {"oy2", R"(\boy2[a-z0-9]{43})"},  // NuGet
    {"clojars_", R"(\bCLOJARS_[a-z0-9]{60})"},
    {"dckr_", R"(\bdckr_(?:pat|oat)_[A-Za-z0-9_-]{20,})"},
    // JFrog: API keys, and reference tokens ("reftkn:01:..." in base64).
    {"akcp cmvmdgtu", R"(\b(?:AKCp[A-Za-z0-9]{69}|cmVmdGtu(?:OjAxOj[A-Za-z0-9]{40,}|[A-Za-z0-9]{56,})))"},
    {"_v1_", R"(\bdo[por]_v1_[a-f0-9]{64})"},                                           // DigitalOcean
    {"dp.", R"(\bdp\.(?:pt|st|sa|ct|scim|audit)\.(?:[a-z0-9_-]{1,20}\.)?[A-Za-z0-9]{40,})"},                   // Doppler
    {"hvs. hvb. hvr.", R"(\bhv[sbr]\.[A-Za-z0-9_-]{20,})"},                            // Vault
    {"atlasv1", R"(\b[A-Za-z0-9]{14}\.atlasv1\.[A-Za-z0-9_=-]{60,})"},                 // Terraform Cloud
    {"pul-", R"(\bpul-[a-f0-9]{40}\b)"},                                                // Pulumi
    {"shp", R"(\bshp(?:at|ca|pa|ss)_[a-fA-F0-9]{32})"},                                 // Shopify
    {"sq0", R"(\bsq0(?:atp|csp)-[A-Za-z0-9_-]{22,})"},                                 // Square
    {"eaa", R"(\bEAA[A-Za-z0-9_+=-]{30,})"},                                            // Square, Facebook
    {"sk", R"(\bSK[0-9a-fA-F]{32}\b)"},                                                 // Twilio
    {"sg.", R"(\bSG\.[A-Za-z0-9_-]{16,32}\.[A-Za-z0-9_-]{16,64})"},                    // SendGrid
    {"xkeysib-", R"(\bxkeysib-[a-f0-9]{64}-[A-Za-z0-9]{16})"},                         // Brevo
    {"key-", R"(\bkey-[0-9a-f]{32}\b)"},                                                // Mailgun
    {"atatt atctt atoat atbb", R"(\b(?:AT(?:ATT|CTT|OAT)[A-Za-z0-9_=-]{30,}|ATBB[A-Za-z0-9]{32}))"},  // Atlassian
    {"lin_", R"(\blin_(?:api|oauth)_[A-Za-z0-9]{40})"},                                 // Linear
    {"hrku-", R"(\bHRKU-[A-Za-z0-9_-]{40,})"},                                          // Heroku
    {"nfp_", R"(\bnfp_[A-Za-z0-9]{36,})"},                                              // Netlify
    {"vcp_ vci_ vca_ vcr_ vck_", R"(\bvc[pciark]_[A-Za-z0-9]{24,})"},                   // Vercel
    {"ccipat_ cciprj_", R"(\bCCI(?:PAT|PRJ)_[A-Za-z0-9]{20,}_[a-f0-9]{40})"},           // CircleCI
    {"bkua_ bkct_", R"(\bbk(?:ua|ct)_[a-f0-9]{40})"},                                   // Buildkite
    {"glc_ glsa_", R"(\b(?:glc_[A-Za-z0-9+/]{32,}|glsa_[A-Za-z0-9]{32}_[A-Fa-f0-9]{8}))"},  // Grafana
    // Sentry: user and organization tokens ("sntryu_", "sntrys_"), and the
    // shorter prefixes of its other tokens.
    {"sntr", R"(\bsntr(?:y[us]_[A-Za-z0-9+/=_-]{40,}|[ysua]_[A-Za-z0-9+/=_-]{30,}))"},
    {"nrak-", R"(\bNRAK-[A-Z0-9]{27}\b)"},                                              // New Relic
    {"dapi", R"(\bdapi[a-f0-9]{32}(?:-[0-9]+)?\b)"},                                    // Databricks
    {"pmak-", R"(\bPMAK-[a-f0-9]{24}-[a-f0-9]{34})"},                                   // Postman
    {"age-secret-key-1", R"(\bAGE-SECRET-KEY-1[0-9A-Z]{58})"},                          // age
    {"dt0c01.", R"(\bdt0c01\.[A-Z0-9]{24}\.[A-Z0-9]{64})"},                             // Dynatrace
    {"tfp_", R"(\btfp_[A-Za-z0-9_.=-]{40,})"},                                          // Typeform
    {"pscale_", R"(\bpscale_(?:tkn|pw|oauth)_[A-Za-z0-9_.=-]{32,})"},                  // PlanetScale
    {"pnu_", R"(\bpnu_[A-Za-z0-9]{36})"},                                               // Prefect
    {"rdme_", R"(\brdme_[a-z0-9]{70})"},                                                // ReadMe
    {"sbp_ sb_secret_", R"(\b(?:sbp_[a-f0-9]{40}|sb_secret_[A-Za-z0-9_-]{20,}))"},     // Supabase
    {"ntn_ secret_", R"(\b(?:ntn_[A-Za-z0-9]{40,}|secret_[A-Za-z0-9]{43}\b))"},        // Notion
    {"pat", R"(\bpat[A-Za-z0-9]{14}\.[a-f0-9]{64}\b)"},                                 // Airtable
    {"figd_", R"(\bfigd_[A-Za-z0-9_-]{40,})"},                                          // Figma
    {"fo1_ fm1 fm2_", R"(\b(?:fo1_|fm1[ar]_|fm2_)[A-Za-z0-9+/=_-]{40,})"},              // Fly.io
    {"ops_eyj", R"(\bops_eyJ[A-Za-z0-9+/=_-]{40,})"},                                   // 1Password
    {"sgp_", R"(\bsgp_(?:[a-fA-F0-9]{16}_)?[a-fA-F0-9]{40})"},                          // Sourcegraph
    {"tskey-", R"(\btskey-[a-z]+-[A-Za-z0-9]+-[A-Za-z0-9]+)"},                          // Tailscale
    {"rnd_", R"(\brnd_[A-Za-z0-9]{32})"},                                               // Render
    {"cfpat-", R"(\bCFPAT-[A-Za-z0-9_-]{43})"},                                         // Contentful
    {"sqp_ squ_ sqa_", R"(\bsq[pua]_[a-f0-9]{40})"},                                    // SonarQube
    {"flwseck", R"(\bFLWSECK(?:_TEST)?-[a-h0-9]{32}-X)"},                               // Flutterwave
    {"ltai", R"(\bLTAI[A-Za-z0-9]{20}\b)"},                                             // Alibaba Cloud
    {"access_token$", R"(access_token\$(?:production|sandbox)\$[a-z0-9]{16}\$[a-f0-9]{32})"},  // Braintree
    {"v1.0-", R"(\bv1\.0-[a-f0-9]{24}-[a-f0-9]{146})"},                                 // Cloudflare origin CA
    {"api-", R"(\bAPI-[A-Z0-9]{26}\b)"},                                                // Octopus Deploy
    {"duffel_", R"(\bduffel_(?:test|live)_[A-Za-z0-9_=-]{43})"},
    {"ezak eztk", R"(\bEZ[AT]K[A-Za-z0-9]{54})"},                                        // EasyPost
    {"p8e-", R"(\bp8e-[A-Za-z0-9]{32})"},                                               // Adobe

    // --- Formats found missing when the table was held against a public
    // scanner's rules (tests/metered/CredentialFormatsTest.cpp)
    {"eyjrijoi", R"(\beyJrIjoi[A-Za-z0-9+/]{40,}={0,3})"},                               // Grafana API keys
    {"absk", R"(\bABSK[A-Za-z0-9+/]{100,}={0,2})"},                                      // AWS Bedrock
    {"bedrock-api-key-", R"(\bbedrock-api-key-YmVkcm9jay5hbWF6b25hd3MuY29t[A-Za-z0-9+/]*={0,2})"},
    {"nvapi-", R"(\bnvapi-[A-Za-z0-9_-]{64})"},                                          // NVIDIA
    {"shippo_", R"(\bshippo_(?:live|test)_[a-fA-F0-9]{40})"},
    {"sk_prod_ rk_prod_", R"(\b[sr]k_prod_[A-Za-z0-9]{10,})"},                          // Stripe
    {"pat. sat.", R"(\b(?:pat|sat)\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9]{24}\.[A-Za-z0-9]{20})"},  // Harness
    {"gl",
     R"(\bgl(?:pat|dt|rt|rtr|ptt|soat|ft|imt|agent|cbt|oas|wt|ffct)-[A-Za-z0-9_-]{20,}\.[0-9a-z]{2}\.?[0-9a-z]{7}\b)"},  // GitLab, routable
    {"a3-", R"(\bA3-[A-Z0-9]{6}-(?:[A-Z0-9]{11}|[A-Z0-9]{6}-[A-Z0-9]{5})-[A-Z0-9]{5}-[A-Z0-9]{5}-[A-Z0-9]{5})"},  // 1Password
    {".acc_ .acc-",
     R"(\b(?:sc|ext|scauth|authress)_[a-z0-9]{5,30}\.[a-z0-9]{4,6}\.acc[_-][a-z0-9-]{10,32}\.[A-Za-z0-9+/_=-]{30,120})"},  // Authress
    {"s-s4t2", R"(\bs-s4t2(?:ud|af)-[a-f0-9]{64})"},                                     // 42
    {"4b1d", R"(\b4b1d[A-Za-z0-9]{38}\b)"},                                              // ClickHouse Cloud
    {"dnkey-", R"(\bdnkey-[A-Za-z0-9=_-]{26}-[A-Za-z0-9=_-]{52})"},                     // Defined Networking
    {"sl.", R"(\bsl\.(?:[A-Za-z]\.)?[A-Za-z0-9_=-]{130,})"},                             // Dropbox
    {"flwseck_test flwpubk", R"(\bFLW(?:SECK_TEST[a-hA-H0-9]{12}\b|PUBK(?:_TEST)?-[a-hA-H0-9]{32}-X))"},  // Flutterwave
    {"fio-u-", R"(\bfio-u-[A-Za-z0-9_=-]{64})"},                                         // Frame.io
    {"ico-", R"(\bico-[A-Za-z0-9]{32}\b)"},                                              // Infracost
    {"pubkey-", R"(\bpubkey-[a-f0-9]{32}\b)"},                                           // Mailgun
    {"_mmk", R"(\b[A-Za-z0-9]{6}_[A-Za-z0-9]{29}_mmk\b)"},                               // MaxMind
    {"nrjs- nrii-", R"(\b(?:NRJS-[a-f0-9]{19}\b|NRII-[A-Za-z0-9_-]{32}))"},              // New Relic
    {"sha256~", R"(\bsha256~[A-Za-z0-9_-]{43})"},                                        // OpenShift
    {"access-",
     R"(\baccess-(?:sandbox|development|production)-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)"},  // Plaid
    {"tk-us-", R"(\btk-us-[A-Za-z0-9_-]{48})"},                                          // Scalingo
    {"sm_pat_ sm_aat_ sm_sat_", R"(\bsm_(?:pat|aat|sat)_[A-Za-z0-9]{16}\b)"},            // SettleMint
    {"sgp_local_", R"(\bsgp_local_[a-fA-F0-9]{40})"},                                    // Sourcegraph
    {"aqvn", R"(\bAQVN[A-Za-z0-9_-]{35,38})"},                                           // Yandex Cloud
    {"t1.", R"(\bt1\.[A-Za-z0-9_-]+={0,2}\.[A-Za-z0-9_-]{86}={0,2})"},
    {"zxlk", R"(\bZXlK[A-Za-z0-9+/]{40,}={0,2})"},                                       // a web token, base64-encoded
    // X (Twitter) bearer tokens: 22 "A"s and 30 or more, or 21 and 40 or more.
    {"aaaaaaaaaaaaaaaaaaaaa", R"(\bA{21}(?:A[A-Za-z0-9%]{30,}|[A-Za-z0-9%]{40,}))"},
};

struct CompiledRule {
    std::unique_ptr<RE2> pattern;
    std::vector<std::string> keywords;
    Take take;
};

// Compiled once; RE2 objects may be used from any thread at once.
struct CredentialRules {
    std::vector<CompiledRule> rules;
    bool ready = true;

    CredentialRules() {
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);
        options.set_log_errors(false);
        options.set_max_mem(32 << 20);
        for (const Rule& rule : kRules) {
            CompiledRule compiled{std::make_unique<RE2>(rule.pattern, options), {}, rule.take};
            ready = ready && compiled.pattern->ok();
            std::string_view rest = rule.keywords;
            while (!rest.empty()) {
                const std::size_t space = rest.find(' ');
                if (space != 0) compiled.keywords.emplace_back(rest.substr(0, space));
                rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
            }
            rules.push_back(std::move(compiled));
        }
    }
};

const CredentialRules& credentialRules() {
    static const CredentialRules compiled;
    return compiled;
}

// Which keywords a text holds. Most keywords are absent from most texts: a
// table of the bytes the text holds (lower case), and for a long text one of
// the byte pairs it holds, rule most of them out without a search.
class KeywordFinder {
public:
    explicit KeywordFinder(const std::string& lower) : lower_(lower) {
        for (char c : lower_) bytes_[static_cast<unsigned char>(c)] = true;
        if (lower_.size() >= kPairsFrom) {
            pairs_.resize(1 << 16);
            for (std::size_t i = 0; i + 1 < lower_.size(); ++i) pairs_[pairOf(lower_[i], lower_[i + 1])] = true;
        }
    }

    // Whether the text holds one of `keywords` (all when there are none).
    bool holdsOneOf(const std::vector<std::string>& keywords) const {
        if (keywords.empty()) return true;
        return std::any_of(keywords.begin(), keywords.end(), [&](const std::string& keyword) { return holds(keyword); });
    }

private:
    // Below this length the pair table costs more than it saves.
    static constexpr std::size_t kPairsFrom = 4096;

    static std::size_t pairOf(char a, char b) {
        return static_cast<std::size_t>(static_cast<unsigned char>(a)) << 8 | static_cast<unsigned char>(b);
    }

    bool holds(const std::string& keyword) const {
        if (keyword.size() > lower_.size()) return false;
        for (char c : keyword) {
            if (!bytes_[static_cast<unsigned char>(c)]) return false;
        }
        if (!pairs_.empty()) {
            for (std::size_t i = 0; i + 1 < keyword.size(); ++i) {
                if (!pairs_[pairOf(keyword[i], keyword[i + 1])]) return false;
            }
        }
        return memmem(lower_.data(), lower_.size(), keyword.data(), keyword.size()) != nullptr;
    }

    const std::string& lower_;
    std::array<bool, 256> bytes_{};
    std::vector<bool> pairs_;
};

// The shortest path segment (bytes) taken for a token: one of letters and
// digits, or of digits alone (the numeric id that comes before a token).
constexpr std::size_t kMinTokenSegment = 16;
constexpr std::size_t kMinNumericSegment = 6;

// The path that begins at `at` (just past a host): where it ends (white
// space, a quote, markup, a backslash, a query or fragment, a separator),
// and, when one of its segments holds a token, the span from that segment
// to the path's end (a trailing "/" stays).
std::size_t tokenInPath(std::string_view text, std::size_t at, std::vector<SecretSpan>& spans) {
    const auto ends = [](char c) {
        return isAsciiSpace(c) || isQuote(c) || std::string_view("<>\\?#,;").find(c) != std::string_view::npos;
    };
    std::size_t end = at;
    while (end < text.size() && !ends(text[end])) ++end;
    std::size_t last = end;
    while (last > at && text[last - 1] == '/') --last;
    for (std::size_t segment = at; segment < last;) {
        while (segment < last && text[segment] == '/') ++segment;
        std::size_t next = segment;
        bool letter = false;
        bool digit = false;
        while (next < last && text[next] != '/') {
            letter = letter || isAsciiLetter(text[next]);
            digit = digit || isAsciiDigit(text[next]);
            ++next;
        }
        const std::size_t size = next - segment;
        if ((digit && letter && size >= kMinTokenSegment) || (digit && !letter && size >= kMinNumericSegment &&
                                                              std::all_of(text.begin() + static_cast<std::ptrdiff_t>(segment),
                                                                          text.begin() + static_cast<std::ptrdiff_t>(next),
                                                                          isAsciiDigit))) {
            spans.push_back({segment, last});
            break;
        }
        segment = next;
    }
    return end;
}

// The secret of every match of `rule` in `text`.
void findMatches(const CompiledRule& rule, std::string_view text, std::vector<SecretSpan>& spans) {
    std::array<re2::StringPiece, 2> groups;
    const int wanted =
        rule.take == Take::group || rule.take == Take::namedValue || rule.take == Take::namedLine ? 2 : 1;
    // A value read (kept or not) is read past.
    const auto keep = [&](const std::optional<FoundValue>& value, std::size_t& next) {
        if (!value) return;
        if (!value->readable) spans.push_back({value->start, value->end});
        next = std::max(next, value->end);
    };
    std::size_t from = 0;
    while (from < text.size() &&
           rule.pattern->Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED,
                               groups.data(), wanted)) {
        const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
        const std::size_t end = start + groups[0].size();
        std::size_t next = std::max(end, start + 1);
        switch (rule.take) {
            case Take::match:
                if (end > start) spans.push_back({start, end});
                break;
            case Take::group:
                if (groups[1].data() != nullptr && !groups[1].empty()) {
                    const std::size_t at = static_cast<std::size_t>(groups[1].data() - text.data());
                    spans.push_back({at, at + groups[1].size()});
                }
                break;
            case Take::tokenPath:
                // The path is read once: matching goes on after it.
                next = std::max(next, tokenInPath(text, end, spans));
                break;
            case Take::value:
            case Take::literal:
                keep(valueAt(text, end, "", SecretKey::word,
                             ValueForm{.flag = true, .literalOnly = rule.take == Take::literal}),
                     next);
                break;
            case Take::namedValue:
            case Take::namedLine: {
                const std::string_view name(groups[1].data(), groups[1].size());
                SecretKey kind = secretKey(name);
                const std::size_t nameEnd = static_cast<std::size_t>(groups[1].data() - text.data()) + name.size();
                // The white space after a name may begin the next option.
                next = std::max(nameEnd, start + 1);
                if (kind == SecretKey::none) break;
                if (rule.take == Take::namedLine) kind = SecretKey::line;
                // An option in a quoted argument ('--token=abc'): its quote
                // ends the value.
                ValueForm form{.flag = true};
                std::size_t dashes = nameEnd - name.size();
                while (dashes > start && text[dashes - 1] == '-') --dashes;
                if (dashes > 0 && isQuote(text[dashes - 1])) form.enclosingQuote = text[dashes - 1];
                keep(valueAt(text, end, name, kind, form), next);
                break;
            }
        }
        from = next;
    }
}

}  // namespace

bool rulesReady() { return credentialRules().ready; }

void findRuleMatches(std::string_view text, const std::string& lower, std::vector<SecretSpan>& spans) {
    const KeywordFinder keywords(lower);
    for (const CompiledRule& rule : credentialRules().rules) {
        if (keywords.holdsOneOf(rule.keywords)) findMatches(rule, text, spans);
    }
}

std::vector<std::vector<std::string>> ruleKeywords() {
    std::vector<std::vector<std::string>> keywords;
    for (const CompiledRule& rule : credentialRules().rules) keywords.push_back(rule.keywords);
    return keywords;
}

}  // namespace velmora::credential_redaction::detail
