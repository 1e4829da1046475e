// What the signed-in public build lets out of its diagnostics: secrets the
// stand-in sidecar puts into its runtime descriptor (one of each family, in
// values and in a member name) never reach the text "copyRedactedDiagnostics"
// gives the page to copy, and secrets in the detail of a metered run's
// failure never reach the diagnostics the page reads nor the files on disk;
// ordinary settings that only look close to secrets stay readable; and a
// descriptor of hostile text near the 2 MiB reply limit is copied whole and
// without hanging.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SignedInApp.h"
#include "base/Json.h"
#include "base/Uuid.h"
#include "support/StandInMeteredRoutes.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;
using MeteredService = testing::FakeMeteredService;

// One member of each family of secret, each a made-up value: the secret part
// of each is listed beside it and must not reach the copied text.
struct Planted {
    std::string text;
    std::string secret;
};
const std::vector<Planted> kTokens = {
    {"ghp_R7dK2mQ9xL4vT8nB3wY6zP1cF5hJ0sA2eG4u", "R7dK2mQ9xL4vT8nB3wY6zP1cF5hJ0sA2eG4u"},
    {"ghs_xY9kLm2Qr8vTn4Wp6Zs1Bd3Fg5Hj7Kl9Mn0P", "xY9kLm2Qr8vTn4Wp6Zs1Bd3Fg5Hj7Kl9Mn0P"},
    {"glrt-2CR8_eVxiioB1QmzPZwa9", "2CR8_eVxiioB1QmzPZwa9"},
    {"xoxb-2048-1357-AbCdEfGhIjKlMnOpQrSt", "AbCdEfGhIjKlMnOpQrSt"},
    {"sk_live_51Hx9KpQ2eZvKYlo2C8pR4tN", "51Hx9KpQ2eZvKYlo2C8pR4tN"},
    {"ASIAY34FZKBOKMUTVV7A", "Y34FZKBOKMUTVV7A"},
    {"AIzaSyA1b2C3d4E5f6G7h8I9j0KlMnOpQrStUvW", "SyA1b2C3d4E5f6G7h8I9j0KlMnOpQrStUvW"},
    {"sk-proj-AbC123dEf456GhI789jKl0", "AbC123dEf456GhI789jKl0"},
    {"sk-ant-api03-Xy9_kLm2Qr8vTn4Wp6Zs1Bd3Fg5Hj7Kl9Mn0Pq2", "Xy9_kLm2Qr8vTn4Wp6Zs1Bd3Fg5Hj7Kl9Mn0Pq2"},
    {"npm_4Fq8mZ2xK9pL3vN7bR1tY6wE0sA5dC8hJ2gU", "4Fq8mZ2xK9pL3vN7bR1tY6wE0sA5dC8hJ2gU"},
    {"pypi-AgEIcHlwaS5vcmcCJGI2ZjQ1YzM4LTk5ZjktNDNiNi1h", "AgEIcHlwaS5vcmcCJGI2ZjQ1YzM4LTk5ZjktNDNiNi1h"},
    {"hf_aBcDeFgHiJkLmNoPqRsTuVwXyZaBcDeFgH", "aBcDeFgHiJkLmNoPqRsTuVwXyZaBcDeFgH"},
    {"dop_v1_" + std::string(64, 'c'), std::string(64, 'c')},
    {"dp.pt.Xy9kLm2Qr8vTn4Wp6Zs1Bd3Fg5Hj7Kl9Mn0Pq2Rs4Tu", "Xy9kLm2Qr8vTn4Wp6Zs1Bd3Fg5Hj7Kl9Mn0Pq2Rs4Tu"},
    {"hvs.CAESIJq3xK9mZ2wL8vT4nB7yR1cF5hJ0sA2eG4uQ6pD8", "CAESIJq3xK9mZ2wL8vT4nB7yR1cF5hJ0sA2eG4uQ6pD8"},
    {"xKz8Qw2LmN5vRt.atlasv1.Zq9Yw8Xv7Ut6Sr5Qp4On3Ml2Kj1Ih0Gf9Ed8Cb7Az6Yx5Wv4Ut3Sr2Qp1On0MlKj",
     "Zq9Yw8Xv7Ut6Sr5Qp4On3Ml2Kj1Ih0Gf9Ed8Cb7Az6Yx5Wv4Ut3Sr2Qp1On0MlKj"},
    {"pul-3f786850e387550fdab836ed7e6dc881de23001b", "3f786850e387550fdab836ed7e6dc881de23001b"},
    {"shpat_0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
    {"sq0atp-Zq9Yw8Xv7Ut6Sr5Qp4On3Ml2K", "Zq9Yw8Xv7Ut6Sr5Qp4On3Ml2K"},
    {"SKa1b2c3d4e5f60718293a4b5c6d7e8f90", "a1b2c3d4e5f60718293a4b5c6d7e8f90"},
    {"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", "TwL2iGABf9DHoTf-09kqeF8tAmbihYzrnopKc"},
    {"key-0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
    {"MTIzNDU2Nzg5MDEyMzQ1Njc4OQ.GhJkLm.aBcDeFgHiJkLmNoPqRsTuVwXyZ012345678", "aBcDeFgHiJkLmNoPqRsTuVwXyZ012345678"},
    {"123456789:AAHk3v9QzX2mL5nB8cV1xZ4aS7dF0gH3jK6", "AAHk3v9QzX2mL5nB8cV1xZ4aS7dF0gH3jK6"},
    {"EAACEdEose0cBAZq9Yw8Xv7Ut6Sr5Qp4On3Ml2Kj1Ih0Gf9", "Zq9Yw8Xv7Ut6Sr5Qp4On3Ml2Kj1Ih0Gf9"},
    {"ATATT3xFfGF0Zq9Yw8Xv7Ut6Sr5Qp4On3Ml2Kj1Ih0Gf9Ed8Cb7=A1B2C3D4", "Zq9Yw8Xv7Ut6Sr5Qp4On3Ml2Kj1Ih0Gf9Ed8Cb7"},
    {"lin_api_Zq9Yw8Xv7Ut6Sr5Qp4On3Ml2Kj1Ih0Gf9Ed8Cb7A", "Zq9Yw8Xv7Ut6Sr5Qp4On3Ml2Kj1Ih0Gf9Ed8Cb7A"},
    {"xyz8Q~AbCdEfGhIjKlMnOpQrStUvWxYz0123456", "AbCdEfGhIjKlMnOpQrStUvWxYz0123456"},
    {"HRKU-AAZq9Yw8Xv7Ut6Sr5Qp4On3Ml2Kj1Ih0Gf9Ed8Cb7Az6Yx5Wv4Ut3Sr2Q", "Zq9Yw8Xv7Ut6Sr5Qp4On3Ml2Kj1Ih0Gf9Ed8Cb7"},
    {"nfp_Zq9Yw8Xv7Ut6Sr5Qp4On3Ml2Kj1Ih0Gf9Ed8", "Zq9Yw8Xv7Ut6Sr5Qp4On3Ml2Kj1Ih0Gf9Ed8"},
    {"vcp_Zq9Yw8Xv7Ut6Sr5Qp4On3Ml2Kj1Ih0Gf9", "Zq9Yw8Xv7Ut6Sr5Qp4On3Ml2Kj1Ih0Gf9"},
    {"CCIPAT_Zq9Yw8Xv7Ut6Sr5Qp4On3M_3f786850e387550fdab836ed7e6dc881de23001b", "Zq9Yw8Xv7Ut6Sr5Qp4On3M_3f78"},
    {"bkua_3f786850e387550fdab836ed7e6dc881de23001b", "bkua_3f786850e387550fdab836ed7e6dc881de23001b"},
    {"eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhZG1pbiJ9.c2lnbmF0dXJl", "eyJzdWIiOiJhZG1pbiJ9"},
    {"-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIPrivateKeyBody0123\n-----END EC PRIVATE KEY-----", "MHcCAQEEIPrivateKeyBody0123"},
};
// Tokens of vendors that no rule of the table names, found by their shape: a
// prefix before a random body, a random run alone, the base64 of a private
// key, a chat service's webhook, a vendor's name beside a random value.
const std::vector<Planted> kShapeTokens = {
    {"pk_12345678_Q7ZK4M2X9P3L8V6N1B5T0W2Y4R6U8J1C", "Q7ZK4M2X9P3L8V6N1B5T0W2Y4R6U8J1C"},
    {"pat-na1-4f1c2d3e-5a6b-4c7d-8e9f-0a1b2c3d4e5f", "4f1c2d3e-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
    {"xsmtpsib-b5c1d2e3f4a5968778695a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d-Hn4Kp7Qs2Vx5Zb8D",
     "b5c1d2e3f4a5968778695a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d"},
    {"mdb_sa_sk_Te5Rw8Yu1Io4Pa7Sd0Fg3Hj6Kl9Zx2Cv5Bn8Mq", "Te5Rw8Yu1Io4Pa7Sd0Fg3Hj6Kl9Zx2Cv5Bn8Mq"},
    {"AKIDz8krbsJ5yKBZQpn74WFkmLPx3gnPhESA", "z8krbsJ5yKBZQpn74WFkmLPx3gnPhESA"},
    {"ak_live_Mx3Nb7Vc1Zq5Lk9Jh2Gf6Ds4Ap8Oi0Uy", "Mx3Nb7Vc1Zq5Lk9Jh2Gf6Ds4Ap8Oi0Uy"},
    {"tls: " +
         std::string(
     "LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0tCmM1VnZkQXE2eElPczJxdnRlZWlzcmVIWXNkSllHZVd4VWUwVndVQkdmN2pjcWxt"
     "YnFYeEVhQWRnK1lxU3JuYnMKclRJaE11QWtUWDcxbUN2VmRnUk8vcDIyRHhFT1JWSXhEaGZRYVI3T1RseUZyUjJtODNkS1NwQ29O"
     "dHMrWUtHeQp0QUhMQnZOTjdsSnhTd1NHS01iaDZ2bU5qSEFDL0VXT3ZGRXZXa0xRYlgrMWZiOGZaVUpkN1lPRGR0VDdXUmhJCllt"
     "UlZCSUdJMm56TlU1M1dYbW1hRTg5ZWtDSG5rQWRtZ01qcm5JOUp6VEZhY3YzZk1DU0h2c0kvK3dsdGNNcFUKcG51OU5kb0JiOFph"
     "L01ZVlhDY21RRFpCZkcxL2pDLzM4V0lsWjhrZldPYmJQOS9QTjU4RDNJaGM0S3pSZ0t4NgpSM2ovTjE0anIvT25pMWR6dWdxdS9O"
     "azFaRVZPQ0NnU1l0SE1QTVJUTFpDRDFRVXd2SGlFWE9SWHdTOVZuNFVuCkRRNitYekZGSzVrb003UHBMdHhnSG9iS1MzbXpiZjJw"
     "TkNpK0UyTWc3VjNUSTNjNTByUkhNd2VqCi0tLS0tRU5EIFBSSVZBVEUgS0VZLS0tLS0K"),
     "UlZCSUdJMm56TlU1M1dYbW1hRTg5ZWtDSG5rQWRt"},
    {"https://chat.example.org/hooks/xi1hoj4ix7y3mqa6ot9s5kfqhr", "xi1hoj4ix7y3mqa6ot9s5kfqhr"},
    {"SLACK_X=8c1f3e5a7b9d2f4a6c8e0b1d3f5a7c9e", "8c1f3e5a7b9d2f4a6c8e0b1d3f5a7c9e"},
};
// A vendor's name as a member's name, its value random.
const Planted kVendorMember = {"HEROKU_X", "0b8e2f4a-6c1d-4e3f-9a5b-7d2c4e6f8a1b"};
// Secrets carried by names, in the forms configuration and command lines
// write them, and after escaping.
const std::vector<Planted> kNamed = {
    {"//registry.npmjs.org/:_authToken=NpmRc-T0ken-Value", "NpmRc-T0ken-Value"},
    {"client-key-data: TFMwdExTMUNSVWRKVGlCRlF5QlFVa2xXUVZSRg==", "TFMwdExTMUNSVWRKVGlCRlF5QlFVa2xXUVZSRg"},
    {"mysql -h db -u root -pMyS3cretPw app", "MyS3cretPw"},
    {"docker login -u ada -p Dock3r-Pa55 registry.example.com", "Dock3r-Pa55"},
    {"visited with sessionid=q8w7e6r5t4y3u2i1", "q8w7e6r5t4y3u2i1"},
    {R"({\\\"password\\\":\\\"Tw1ce-Escaped\\\"})", "Tw1ce-Escaped"},
    {"payload=%7B%22client_secret%22%3A%22Url-Enc0ded%22%7D", "Url-Enc0ded"},
    {"upstream said: Authorization: Bearer Descr1ptorBearerT0ken", "Descr1ptorBearerT0ken"},
    {"http://velmora:Pr0xy-Pa55word@proxy.internal:3128", "Pr0xy-Pa55word"},
    // Names no single word of which names a secret, and a token with a
    // character no token should hold after an option.
    {"DD_APP_KEY=a1b2c3d4e5f60718293a4b5c6d7e8f9012345678", "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678"},
    {"AZURE_DEVOPS_PAT=abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrst",
     "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrst"},
    {"ALERTS_WEBHOOK_URL=https://alerts.example.org/api/hooks/Wh00kT0ken9Yw8Xv7Ut6Sr5", "Wh00kT0ken9Yw8Xv7Ut6Sr5"},
    {"variable \"db_password\" { default = \"Hcl-Def4ult-S3cret\" }", "Hcl-Def4ult-S3cret"},
    {"refresh token -> Refr3shT0kenValue", "Refr3shT0kenValue"},
    {"curl --oauth2-bearer Oauth2*Be4rerT0ken https://api.example.com", "Be4rerT0ken"},
    // Names read by their words, and a directive written "name value".
    {"HMAC_KEY=Hm4c-Key-S3cretValue", "Hm4c-Key-S3cretValue"},
    {"PresharedKey = Wg-Pre5hared-S3cret", "Wg-Pre5hared-S3cret"},
    {"SECRET_KEY_BASE=Rails-K3y-Base-S3cret", "Rails-K3y-Base-S3cret"},
    {"requirepass Redis-Requ1re-S3cret", "Redis-Requ1re-S3cret"},
};
// A member name that is itself a secret.
const Planted kSecretName = {"glpat-N4meIsAT0kenValue1234", "N4meIsAT0kenValue1234"};
// One member of each syntax that puts a value after a name: operators,
// subscripts, markup, next-line and multi-line values, name/value objects,
// SQL, protocol lines, connection strings, tools' password options and
// cookie files.
const std::vector<Planted> kAfterNames = {
    {"$db = ['password' => 'Php-Arr0w-Secret'];", "Php-Arr0w-Secret"},
    {"apiKey := \"Go-Decl4re-Secret\"", "Go-Decl4re-Secret"},
    {"if password == \"Cmp-Equ4ls-Secret\" {", "Cmp-Equ4ls-Secret"},
    {"db_password <- \"R-Arr0w-Secret\"", "R-Arr0w-Secret"},
    {"os.environ[\"OPENAI_API_KEY\"] = \"Subscr1pt-Secret\"", "Subscr1pt-Secret"},
    {"headers['X-Api-Key'] = 'Header-Subscr1pt'", "Header-Subscr1pt"},
    {"auth:\n  password: Yaml-Nested-S3cret\n", "Yaml-Nested-S3cret"},
    {"signing_key: |\n  Bl0ck-Scalar-Secret\n  Bl0ck-Second-Line\nnext: 1", "Bl0ck-Second-Line"},
    {"<config><password>Xml-Elem3nt-Secret</password></config>", "Xml-Elem3nt-Secret"},
    {"<add key=\"Password\" value=\"Xml-Add-Secret\"/>", "Xml-Add-Secret"},
    {"<property name=\"db.password\" value=\"Xml-Pr0perty-Secret\"/>", "Xml-Pr0perty-Secret"},
    {"password = \"\"\"\nT0ml-Multi-Secret\n\"\"\"", "T0ml-Multi-Secret"},
    {"client_secret = <<EOF\nHcl-Here-D0c-Secret\nEOF", "Hcl-Here-D0c-Secret"},
    {"ENV DB_PASSWORD D0cker-Env-Secret", "D0cker-Env-Secret"},
    {"env:\n- name: DB_PASSWORD\n  value: Kube-Env-S3cret", "Kube-Env-S3cret"},
    {R"({"name":"X-Api-Key","value":"Har-Header-S3cret"})", "Har-Header-S3cret"},
    {"ALTER USER app IDENTIFIED BY 'Sql-Identif1ed-Secret';", "Sql-Identif1ed-Secret"},
    {"CREATE ROLE app WITH LOGIN PASSWORD 'Sql-W1th-Password';", "Sql-W1th-Password"},
    {"PASS Ftp-Pa55-Secret", "Ftp-Pa55-Secret"},
    {"a001 LOGIN ada Imap-L0gin-Secret", "Imap-L0gin-Secret"},
    {"ada:Go-Dsn-S3cret@tcp(db:3306)/app", "Go-Dsn-S3cret"},
    {"sqlplus scott/Oracle-T1ger-Secret@orcl", "Oracle-T1ger-Secret"},
    {"db.example.com:5432:app:ada:PgPass-S3cret", "PgPass-S3cret"},
    {"openssl pkcs12 -in a.p12 -passin pass:Openssl-Pa55-Secret", "Openssl-Pa55-Secret"},
    {"curl --cert client.pem:Curl-Cert-S3cret https://api.example.com", "Curl-Cert-S3cret"},
    {"lftp -u ada,Lftp-Pa55-Secret sftp.example.com", "Lftp-Pa55-Secret"},
    {"xfreerdp /u:ada /p:Rdp-Pa55-Secret /v:desk.example.com", "Rdp-Pa55-Secret"},
    {".example.com\tTRUE\t/\tTRUE\t1893456000\tsession\tC00kie-Txt-Secret", "C00kie-Txt-Secret"},
    // A shell's here-string; a map under a secret's name; YAML in a JSON
    // string (a container's log line).
    {"PASSWORD=<<<HereStr1ngSecret\nuser=ada", "HereStr1ngSecret"},
    {R"({"bearer": {"repo.internal": "Map-Bear3r-Secret"}})", "Map-Bear3r-Secret"},
    {R"({"log":"password: |\n  Yaml-In-Js0n-Secret\n"})", "Yaml-In-Js0n-Secret"},
};
// A name/value object as a JSON value (not text), and member names that
// hold one of the families.
const Planted kPairObjectSecret = {"X_API_KEY", "Js0n-Pair-S3cret"};
const std::vector<Planted> kAfterNamesAsNames = {
    {"ENV GITHUB_TOKEN N4me-D0cker-Secret", "N4me-D0cker-Secret"},
    {"'password' => 'N4me-Arr0w-Secret'", "N4me-Arr0w-Secret"},
    {"<secret>N4me-Xml-Secret</secret>", "N4me-Xml-Secret"},
};
// Ordinary settings that only look close to secrets: they stay readable.
const std::vector<std::string> kReadable = {
    "ORACLE_SID=ORCL",
    "XDG_SESSION_ID=3",
    "DESKTOP_SESSION=ubuntu",
    "arn:aws:secretsmanager:us-east-1:123456789012:secret:prod/db-AbCdEf",
    "the password == field check failed",
    // Look-alikes of tokens by their shape.
    "commit 9fceb02d0ae598e95dc970b74767f19372d61af8",
    "docker-9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08.scope",
    "msg_01XFDUDYJgAACzvnptvVoYEL call_Ab12Cd34Ef56Gh78Ij90Kl12",
    "GITHUB_SHA=9fceb02d0ae598e95dc970b74767f19372d61af8",
    "7c9e6679-7425-40de-944b-e07cc2b3e2d1",
    "see arn:aws:secretsmanager:us-east-1:123456789012:secret:prod/db-AbCdEf",
    "GNOME_DESKTOP_SESSION_ID=this-is-deprecated",
    "auth: required",
    "session: 3",
    // Public identifiers that look random: addresses with a valid check, a
    // program's id in a log, a document's and a playlist's id in their
    // addresses, a certificate's last line before its end, names about a
    // secret.
    "donate: 1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa",
    "USDT contract TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t",
    "Program TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA invoke [1]",
    "https://drive.google.com/open?id=1BxiMVs0XRA5nFMdKvBdBZjgmUUqptlbs74OgvE2upms",
    "https://www.youtube.com/playlist?list=PLrAXtmErZgOeiKm4sgNOknGvNjby9efdf",
    "BtjOiQRINzf43TNRnXCve1XYAS59BWQOhriR\n-----END CERTIFICATE-----",
    "PasswordAuthentication no",
    "TOKEN_URL=https://sso.example.org/token",
};

// Planted in the descriptor the stand-in sidecar answers; readable values
// beside them must stay readable.
Json plantedDescriptor() {
    Json tokens = Json::array();
    for (const Planted& planted : kTokens) tokens.push_back(planted.text);
    Json named = Json::array();
    for (const Planted& planted : kNamed) named.push_back(planted.text);
    Json shapeTokens = Json::array();
    for (const Planted& planted : kShapeTokens) shapeTokens.push_back(planted.text);
    Json afterNames = Json::array();
    for (const Planted& planted : kAfterNames) afterNames.push_back(planted.text);
    Json asNames = Json::object();
    for (const Planted& planted : kAfterNamesAsNames) asNames[planted.text] = "1";
    return Json{{"runtime", "node"},
                {"version", "20"},
                {"environment",
                 {{"GITHUB_TOKEN", "ghp_Env1R7dK2mQ9xL4vT8nB3wY6zP1cF5hJ0sA2"},
                  {"LANG", "C.UTF-8"},
                  {"PWD", "/srv/app"},
                  {"ORACLE_SID", "ORCL"},
                  {kSecretName.text, "1"},
                  {kVendorMember.text, kVendorMember.secret}}},
                {"fetch", {{"credentials", "include"}}},
                {"npmrc", "always-auth=true"},
                {"tokens", tokens},
                {"shapeTokens", shapeTokens},
                {"named", named},
                {"afterNames", afterNames},
                {"afterNamesAsNames", asNames},
                {"headers", Json::array({{{"name", kPairObjectSecret.text}, {"value", kPairObjectSecret.secret}}})},
                {"readable", kReadable}};
}

// The detail of the run's failure, as the service sends it.
const std::string kFailureDetail =
    "provider call failed with npm_4Fq8mZ2xK9pL3vN7bR1tY6wE0sA5dC8hJ2gU; vault "
    "hvs.CAESIJq3xK9mZ2wL8vT4nB7yR1cF5hJ0sA2eG4uQ6pD8; tf xKz8Qw2LmN5vRt.atlasv1.Zq9Yw8Xv7Ut6Sr5Qp4On3Ml2Kj1Ih0Gf9Ed8Cb7"
    "Az6Yx5Wv4Ut3Sr2Qp1On0MlKj; storage AccountKey=Zm9vYmFyYmF6cXV4cXV1eA0KZm9vYmFyYmF6== ; bot "
    "MTIzNDU2Nzg5MDEyMzQ1Njc4OQ.GhJkLm.aBcDeFgHiJkLmNoPqRsTuVwXyZ012345678 ; netrc machine api.example.com login ci "
    "password n3trcS3cretValue";
const std::vector<std::string> kFailureSecrets = {
    "4Fq8mZ2xK9pL3vN7bR1tY6wE0sA5dC8hJ2gU", "CAESIJq3xK9mZ2wL8vT4nB7yR1cF5hJ0sA2eG4uQ6pD8",
    "Zq9Yw8Xv7Ut6Sr5Qp4On3Ml2Kj1Ih0Gf9Ed8Cb7", "Zm9vYmFyYmF6cXV4cXV1eA0KZm9vYmFyYmF6", "n3trcS3cretValue",
    "aBcDeFgHiJkLmNoPqRsTuVwXyZ012345678"};
// The detail of a second run's failure: values after names in the syntaxes
// that no label of the error detail covers (all within the 480 characters it
// keeps).
const std::string kSecondFailureDetail =
    "sidecar <secret>Dt-Xml-Secret</secret>\nENV GITHUB_TOKEN Dt-D0cker-Secret\nPASS Dt-Ftp-Secret\n"
    "ada:Dt-Dsn-Secret@tcp(db:3306)/app; sqlplus scott/Dt-Oracle-Secret@orcl; "
    "openssl -passin pass:Dt-Openssl-Secret; lftp -u ada,Dt-Lftp-Secret host; xfreerdp /p:Dt-Rdp-Secret; "
    "ALTER USER app IDENTIFIED BY 'Dt-Sql-Secret'";
const std::string kSecondRunId = "5f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
const std::vector<std::string> kSecondFailureSecrets = {
    "Dt-D0cker-Secret", "Dt-Xml-Secret",     "Dt-Ftp-Secret",  "Dt-Dsn-Secret", "Dt-Oracle-Secret",
    "Dt-Openssl-Secret", "Dt-Lftp-Secret", "Dt-Rdp-Secret", "Dt-Sql-Secret"};

class DiagnosticsEndToEnd : public SignedInAppTest {
protected:
    void SetUp() override {
        SignedInAppTest::SetUp();
        if (IsSkipped()) return;
        publicBuild = true;
        testing::serveMetered(account, metered);
        // The service ends every run at its first poll, failed, with a detail.
        metered.on("poll", [](const MeteredService::Seen& seen) -> std::optional<MeteredService::Answer> {
            const bool second = seen.body.value("runId", "") == kSecondRunId;
            Json reply = MeteredService::pollReply(
                seen.body, Json::array({{{"sequence", 1},
                                         {"type", "run_failed"},
                                         {"code", "PROVIDER_UNAVAILABLE"},
                                         {"detail", second ? kSecondFailureDetail : kFailureDetail}}}));
            reply["terminal"] = true;
            reply["status"] = "failed";
            return MeteredService::ok(std::move(reply));
        });
        // The stand-in sidecar reads its scenario in its HOME, the
        // application's data folder.
        fs::create_directories(dataFolder());
        fs::permissions(dataFolder(), fs::perms::owner_all);
        std::ofstream(dataFolder() / "sidecar-scenario.json")
            << Json{{"actions", {{"runtime.descriptor", {{"result", plantedDescriptor()}}}}}}.dump();
    }

    fs::path dataFolder() const { return home() / "data" / "Velmora"; }

    // Every diagnostics file's bytes.
    std::string diagnosticsOnDisk() const {
        std::string bytes;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dataFolder() / "diagnostics-v1", ec)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            bytes += content.str();
        }
        return bytes;
    }

    MeteredService metered;
};

TEST_F(DiagnosticsEndToEnd, SecretsOfTheDescriptorAndOfAFailureStayOutOfWhatThePageGets) {
    const std::string runId = uuid::make();
    start({{"index.html", page(signInScript() + std::string(kAttempt) + "const RUN = '" + runId + "';\n" +
                               "const SECOND_RUN = '" + kSecondRunId + "';\n" + R"JS(
run(async () => {
  const out = {};
  out.signIn = await signIn();
  // The descriptor comes once the sidecar is ready.
  out.copied = await waitUntil(() => attempt(() => api.copyRedactedDiagnostics()),
                               (copied) => !!copied.ok && !!JSON.parse(copied.ok.text).descriptor,
                               'a copy with the descriptor');
  const runToItsEnd = async (runId, turnId) => {
    const started = await attempt(() => api.startRun({ runId, conversationId: 'conversation-diagnostics',
                                                       turnId, prompt: 'Hello.', history: [] }));
    if (!started.ok) return { started };
    let after = 0;
    const polled = await waitUntil(async () => {
      const answer = await attempt(() => api.pollEvents(runId, undefined, after));
      for (const event of (answer.ok && answer.ok.events) || []) after = Math.max(after, event.sequence);
      return answer;
    }, (answer) => !answer.ok || !!answer.ok.terminal, 'the end of run ' + runId);
    if (!polled.ok) return { started, pollFailure: polled };
    return { started, status: polled.ok.status };
  };
  out.first = await runToItsEnd(RUN, 'turn-1');
  out.status = out.first.status;
  out.diagnostics = await attempt(() => api.readRunDiagnostics({ runId: RUN }));
  out.second = await runToItsEnd(SECOND_RUN, 'turn-2');
  out.secondDiagnostics = await attempt(() => api.readRunDiagnostics({ runId: SECOND_RUN }));
  await report(out);
});
)JS")}},
          accountBundleFiles());

    const Json report = awaitReport();
    ASSERT_FALSE(report.contains("error")) << report.dump() << "\n" << app_->log();
    ASSERT_EQ(report["signIn"].value("authenticated", false), true) << report.dump();

    // The copied text holds the descriptor, its secrets redacted.
    ASSERT_TRUE(report["copied"].contains("ok")) << report.dump();
    const std::string copied = report["copied"]["ok"].value("text", "");
    const Json parsed = json::parse(copied).value_or(Json());
    ASSERT_TRUE(parsed.contains("descriptor")) << copied;
    const Json& descriptor = parsed["descriptor"];
    EXPECT_EQ(descriptor.value("runtime", ""), "node") << copied;
    EXPECT_EQ(descriptor["environment"].value("LANG", ""), "C.UTF-8") << copied;
    EXPECT_EQ(descriptor["environment"].value("PWD", ""), "/srv/app") << copied;
    EXPECT_EQ(descriptor["fetch"].value("credentials", ""), "include") << copied;
    EXPECT_EQ(descriptor.value("npmrc", ""), "always-auth=true") << copied;
    EXPECT_FALSE(descriptor["environment"].contains(kSecretName.text)) << copied;
    EXPECT_EQ(copied.find(kSecretName.secret), std::string::npos) << "a member name in the copied text: " << copied;
    EXPECT_EQ(copied.find("ghp_Env1"), std::string::npos) << copied;
    EXPECT_EQ(copied.find(kPairObjectSecret.secret), std::string::npos) << "a name/value object: " << copied;
    EXPECT_EQ(descriptor["environment"].value("ORACLE_SID", ""), "ORCL") << copied;
    EXPECT_EQ(descriptor["readable"], Json(kReadable)) << copied;
    EXPECT_EQ(copied.find(kVendorMember.secret), std::string::npos) << "a vendor's member: " << copied;
    for (const auto* planted : {&kTokens, &kShapeTokens, &kNamed, &kAfterNames, &kAfterNamesAsNames}) {
        for (const Planted& one : *planted) {
            EXPECT_EQ(copied.find(one.secret), std::string::npos) << one.text << " in the copied text: " << copied;
        }
    }
    EXPECT_NE(copied.find("[redacted]"), std::string::npos) << copied;

    // The failed run's diagnostics: the page's rows and the files.
    EXPECT_EQ(report.value("status", ""), "failed") << report.dump() << "\n" << app_->log();
    ASSERT_TRUE(report["diagnostics"].contains("ok")) << report.dump();
    std::string detail;
    for (const Json& row : report["diagnostics"]["ok"].value("rows", Json::array())) {
        if (row.value("kind", "") == "runtime_terminal") detail = row.value("detail", "");
    }
    ASSERT_FALSE(detail.empty()) << report["diagnostics"].dump();
    EXPECT_NE(detail.find("[redacted]"), std::string::npos) << detail;
    const std::string onDisk = diagnosticsOnDisk();
    ASSERT_NE(onDisk.find("runtime_terminal"), std::string::npos) << onDisk;
    for (const std::string& secret : kFailureSecrets) {
        EXPECT_EQ(detail.find(secret), std::string::npos) << secret << " in the page's row: " << detail;
        EXPECT_EQ(onDisk.find(secret), std::string::npos) << secret << " on disk: " << onDisk;
    }
    // The second run's failure: values after names.
    EXPECT_EQ(report["second"].value("status", ""), "failed") << report.dump();
    ASSERT_TRUE(report["secondDiagnostics"].contains("ok")) << report.dump();
    std::string secondDetail;
    for (const Json& row : report["secondDiagnostics"]["ok"].value("rows", Json::array())) {
        if (row.value("kind", "") == "runtime_terminal") secondDetail = row.value("detail", "");
    }
    ASSERT_FALSE(secondDetail.empty()) << report["secondDiagnostics"].dump();
    EXPECT_NE(secondDetail.find("IDENTIFIED BY"), std::string::npos) << "cut short: " << secondDetail;
    for (const std::string& secret : kSecondFailureSecrets) {
        EXPECT_EQ(secondDetail.find(secret), std::string::npos) << secret << " in the page's row: " << secondDetail;
        EXPECT_EQ(onDisk.find(secret), std::string::npos) << secret << " on disk: " << onDisk;
    }
    quitApp();
}

// The page's script: signs in, then copies the redacted diagnostics until
// they hold the sidecar's descriptor (`d`), runs `take` on it (JavaScript that
// fills `out`), and reports `out`.
std::string copyDescriptor(const std::string& take) {
    return replaceAll(R"JS(
run(async () => {
  const out = {};
  out.signIn = await signIn();
  // The descriptor comes once the sidecar is ready.
  const copied = await waitUntil(() => attempt(() => api.copyRedactedDiagnostics()), (copy) => !copy.ok || !!JSON.parse(copy.ok.text).descriptor, 'a copy with the descriptor');
  if (!copied.ok) {
    out.copied = copied;
  } else {
    const d = JSON.parse(copied.ok.text).descriptor;
    @TAKE@
  }
  await report(out);
});
)JS",
                      "@TAKE@", take);
}

// A descriptor of hostile text just under the sidecar reply's 2 MiB limit:
// readable working-folder assignments and options repeated (each a value the
// redactor keeps, each holding the next separator), and thousands of member
// names that all redact to the same text. Copying it must come back whole
// within the test's hang guard (the redactor's speed is held to its targets by
// bench/credential_redaction).
TEST_F(DiagnosticsEndToEnd, AHostileDescriptorIsCopiedInTime) {
    constexpr std::size_t kNames = 8000;
    constexpr std::size_t kAssignmentBytes = 1024 * 1024;
    constexpr std::size_t kOptionBytes = 640 * 1024;
    std::string assignments;
    while (assignments.size() < kAssignmentBytes) assignments += "PWD=/";
    std::string options;
    while (options.size() < kOptionBytes) options += "--pwd=/=";
    Json names = Json::object();
    for (std::size_t i = 0; i < kNames; ++i) {
        std::string suffix = std::to_string(i);
        names["ghp_" + std::string(36 - suffix.size(), 'K') + suffix] = 1;
    }
    const Json descriptor = {{"runtime", "node"}, {"assignments", assignments}, {"options", options}, {"names", names}};
    const std::string scenario = Json{{"actions", {{"runtime.descriptor", {{"result", descriptor}}}}}}.dump();
    ASSERT_LT(scenario.size(), 2u * 1024 * 1024 - 4096);
    std::ofstream(dataFolder() / "sidecar-scenario.json") << scenario;

    start({{"index.html", page(signInScript() + std::string(kAttempt) + copyDescriptor(R"JS(
      const names = Object.keys(d.names || {});
      out.copied = { assignments: d.assignments, options: d.options, names: names.length,
                     distinct: new Set(names).size, leaked: names.filter((n) => n.includes('KKKK')).length,
                     first: names.slice(0, 3) };
)JS"))}},
          accountBundleFiles());

    const Json report = awaitReport();
    ASSERT_FALSE(report.contains("error")) << report.dump().substr(0, 2000) << "\n" << app_->log();
    ASSERT_EQ(report["signIn"].value("authenticated", false), true) << report.dump().substr(0, 2000);
    const Json& copied = report["copied"];
    ASSERT_TRUE(copied.contains("names")) << report.dump().substr(0, 2000);
    EXPECT_EQ(copied.value("assignments", ""), assignments) << "the readable assignments changed";
    EXPECT_EQ(copied.value("options", ""), options) << "the readable options changed";
    EXPECT_EQ(copied.value("names", 0), kNames);
    EXPECT_EQ(copied.value("distinct", 0), kNames);
    EXPECT_EQ(copied.value("leaked", -1), 0) << copied.dump();
    quitApp();
}

// The worst input of the redactor's grammar before its reads were bounded: a
// pair's name ("key") and an operator, then a here-document opened and never
// closed, again and again, near the 2 MiB reply limit (reading each one to
// the end of the text took minutes at this size), with a secret after it
// all. Copying it must come back whole, the secret redacted, the rest as it
// was, within the test's hang guard (the redactor's speed against friendly
// text is held to its target by bench/credential_redaction).
TEST_F(DiagnosticsEndToEnd, TheGrammarsWorstDescriptorIsCopiedWhole) {
    constexpr std::size_t kBytes = 1800 * 1024;
    std::string hostile;
    while (hostile.size() < kBytes) hostile += "key: <<EOF\n";
    const std::string secret = "Zq9Yw8Xv7Ut6Sr5Qp4On3";
    const std::string text = hostile + "DB_PASSWORD=" + secret + "\n";
    const Json descriptor = {{"runtime", "node"}, {"log", text}};
    const std::string scenario = Json{{"actions", {{"runtime.descriptor", {{"result", descriptor}}}}}}.dump();
    ASSERT_LT(scenario.size(), 2u * 1024 * 1024 - 4096);
    std::ofstream(dataFolder() / "sidecar-scenario.json") << scenario;

    start({{"index.html", page(signInScript() + std::string(kAttempt) + copyDescriptor("out.log = d.log;"))}},
          accountBundleFiles());

    const Json report = awaitReport();
    ASSERT_FALSE(report.contains("error")) << report.dump().substr(0, 2000) << "\n" << app_->log();
    ASSERT_EQ(report["signIn"].value("authenticated", false), true) << report.dump().substr(0, 2000);
    ASSERT_TRUE(report.contains("log")) << report.dump().substr(0, 2000);
    const std::string log = report.value("log", "");
    EXPECT_EQ(log, hostile + "DB_PASSWORD=[redacted]\n") << log.substr(log.size() > 200 ? log.size() - 200 : 0);
    quitApp();
}

}  // namespace
}  // namespace velmora::e2e
