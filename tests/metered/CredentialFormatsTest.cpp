// The redactor's vendor rules held against the standalone token formats that
// public secret scanners look for: for every format with a mark of its own (a
// prefix, a fixed infix or suffix), tokens drawn at random from the format's
// alphabet and length, in the contexts tokens are met in (prose, a JSON
// string, a quoted shell word), with no name beside them that says they are a
// secret. Nothing of a token's random body may be left, and the words around
// it stay. Formats with no mark of their own (a bare hexadecimal string, a
// UUID) are recognised only by the name they are assigned to: those are held
// by the second table.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metered/DesktopPublicDiagnostics.h"

namespace velmora {
namespace {

using Diagnostics = DesktopPublicDiagnostics;

// A token format: literal text and "{class:length}" or "{class:min-max}" for
// random characters of a class:
//   h [0-9a-f]  H [0-9A-F]  x [0-9a-fA-F]  d [0-9]  a [a-z0-9]  A [A-Z0-9]
//   n [A-Za-z0-9]  u [A-Za-z0-9_-]  b [A-Za-z0-9+/]  w [A-Za-z0-9_]
//   g [a-h0-9]  t [A-Za-z0-9_~.-]  L [A-Z]
std::string_view alphabetOf(char cls) {
    switch (cls) {
        case 'h': return "0123456789abcdef";
        case 'H': return "0123456789ABCDEF";
        case 'x': return "0123456789abcdefABCDEF";
        case 'd': return "0123456789";
        case 'a': return "abcdefghijklmnopqrstuvwxyz0123456789";
        case 'A': return "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        case 'n': return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        case 'u': return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
        case 'b': return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        case 'w': return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
        case 'g': return "abcdefgh0123456789";
        case 't': return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_~.-";
        case 'L': return "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        default: return "";
    }
}

struct Token {
    std::string text;
    std::vector<std::string> randomParts;  // the drawn runs, in order
};

// One token of `format`, drawn with `draw`.
Token drawToken(std::string_view format, std::mt19937_64& draw) {
    Token token;
    std::size_t i = 0;
    while (i < format.size()) {
        if (format[i] != '{') {
            token.text.push_back(format[i++]);
            continue;
        }
        const std::size_t close = format.find('}', i);
        const std::string_view spec = format.substr(i + 1, close - i - 1);  // "c:n" or "c:m-n"
        const std::string_view alphabet = alphabetOf(spec[0]);
        const std::string_view lengths = spec.substr(2);
        const std::size_t dash = lengths.find('-');
        const std::size_t least = std::stoul(std::string(lengths.substr(0, dash)));
        const std::size_t most = dash == std::string_view::npos ? least : std::stoul(std::string(lengths.substr(dash + 1)));
        const std::size_t length = least + draw() % (most - least + 1);
        std::string part;
        for (std::size_t k = 0; k < length; ++k) part.push_back(alphabet[draw() % alphabet.size()]);
        token.text += part;
        token.randomParts.push_back(std::move(part));
        i = close + 1;
    }
    return token;
}

struct Format {
    const char* vendor;
    const char* format;
};

// Formats with a mark of their own, by family of service.
const std::vector<Format> kMarkedFormats = {
    // Source forges, CI and package registries.
    {"GitHub personal token", "ghp_{n:36}"},
    {"GitHub OAuth token", "gho_{n:36}"},
    {"GitHub app user token", "ghu_{n:36}"},
    {"GitHub app installation token", "ghs_{n:36}"},
    {"GitHub refresh token", "ghr_{n:76}"},
    {"GitHub fine-grained token", "github_pat_{n:22}_{n:59}"},
    {"GitLab personal token", "glpat-{u:20}"},
    {"GitLab routable token", "glpat-{u:27-40}.01.{a:7}"},
    {"GitLab deploy token", "gldt-{u:20}"},
    {"GitLab runner token", "glrt-{u:20}"},
    {"GitLab pipeline trigger token", "glptt-{h:40}"},
    {"GitLab SCIM token", "glsoat-{u:20}"},
    {"GitLab feed token", "glft-{u:20}"},
    {"GitLab incoming mail token", "glimt-{u:25}"},
    {"GitLab agent token", "glagent-{u:50}"},
    {"GitLab CI job token", "glcbt-{n:1-5}_{u:20}"},
    {"GitLab OAuth secret", "gloas-{u:64}"},
    {"GitLab feature flag token", "glffct-{u:20}"},
    {"GitLab runner registration token", "GR1348941{u:20}"},
    {"npm token", "npm_{n:36}"},
    {"PyPI upload token", "pypi-AgEIcHlwaS5vcmc{u:50-100}"},
    {"RubyGems key", "rubygems_{h:48}"},
    {"NuGet key", "oy2{a:43}"},
    {"Clojars token", "CLOJARS_{a:60}"},
    {"Docker Hub token", "dckr_pat_{u:27}"},
    {"Artifactory API key", "AKCp{n:69}"},
    {"Artifactory reference token", "cmVmdGtu{n:56}"},
    {"Artifactory reference token, shorter", "cmVmdGtuOjAxOj{n:40-49}"},
    {"Buildkite token", "bkua_{h:40}"},
    {"CircleCI personal token", "CCIPAT_{n:22}_{h:40}"},
    {"Sourcegraph token", "sgp_{h:16}_{h:40}"},
    {"Sourcegraph local token", "sgp_local_{h:40}"},
    {"Sourcegraph legacy token", "sgp_{h:40}"},
    {"SonarQube user token", "squ_{h:40}"},
    {"SonarQube project token", "sqp_{h:40}"},
    {"Postman key", "PMAK-{h:24}-{h:34}"},
    {"ReadMe key", "rdme_{a:70}"},
    {"Harness personal token", "pat.{u:22}.{n:24}.{n:20}"},
    {"Harness service token", "sat.{u:22}.{n:24}.{n:20}"},
    {"Octopus Deploy key", "API-{A:26}"},
    {"Frame.io token", "fio-u-{u:64}"},
    {"Infracost token", "ico-{n:32}"},
    {"Typeform token", "tfp_{u:59}"},
    {"Figma token", "figd_{u:40}"},
    {"Linear key", "lin_api_{n:40}"},
    {"Atlassian token", "ATATT3{u:186}"},
    {"Bitbucket app password", "ATBB{n:32}"},
    {"Contentful token", "CFPAT-{u:43}"},
    // Cloud and AI cloud.
    {"AWS access key", "AKIA{A:16}"},
    {"AWS session key", "ASIA{A:16}"},
    {"AWS Bedrock key", "ABSK{b:109-180}"},
    {"AWS Bedrock short-term key", "bedrock-api-key-YmVkcm9jay5hbWF6b25hd3MuY29t{b:200-400}"},
    {"Google API key", "AIza{u:35}"},
    {"Google OAuth client secret", "GOCSPX-{u:28}"},
    {"Google OAuth access token", "ya29.{u:100-160}"},
    {"Google OAuth refresh token", "1//0{u:60-100}"},
    {"Alibaba Cloud key", "LTAI{n:20}"},
    {"Yandex Cloud key", "AQVN{u:35-38}"},
    {"Yandex Cloud access token", "t1.{u:20-40}.{u:86}"},
    {"ClickHouse Cloud secret", "4b1d{n:38}"},
    {"Databricks token", "dapi{h:32}"},
    {"Databricks token with a number", "dapi{h:32}-2"},
    {"NVIDIA key", "nvapi-{u:64}"},
    {"OpenAI project key", "sk-proj-{u:74}T3BlbkFJ{u:74}"},
    {"OpenAI service account key", "sk-svcacct-{u:74}T3BlbkFJ{u:74}"},
    {"Anthropic key", "sk-ant-api03-{u:93}AA"},
    {"Anthropic admin key", "sk-ant-admin01-{u:93}AA"},
    {"OpenRouter key", "sk-or-v1-{h:64}"},
    {"xAI key", "xai-{n:80}"},
    {"Groq key", "gsk_{n:52}"},
    {"Perplexity key", "pplx-{n:48}"},
    {"Replicate token", "r8_{n:37}"},
    {"Hugging Face token", "hf_{n:34}"},
    {"Hugging Face organization token", "api_org_{n:34}"},
    {"Pinecone key", "pcsk_{n:5}_{n:64}"},
    {"LangSmith key", "lsv2_pt_{h:32}_{h:10}"},
    // Hosting and infrastructure.
    {"DigitalOcean personal token", "dop_v1_{h:64}"},
    {"DigitalOcean OAuth token", "doo_v1_{h:64}"},
    {"DigitalOcean refresh token", "dor_v1_{h:64}"},
    {"Heroku key", "HRKU-AA{u:58}"},
    {"Netlify token", "nfp_{n:40}"},
    {"Vercel token", "vcp_{n:56}"},
    {"Render key", "rnd_{n:32}"},
    {"Fly.io token", "fo1_{u:43}"},
    {"Fly.io macaroon", "fm2_{b:100-200}"},
    {"Scalingo token", "tk-us-{u:48}"},
    {"OpenShift token", "sha256~{u:43}"},
    {"Cloudflare origin CA key", "v1.0-{h:24}-{h:146}"},
    {"PlanetScale token", "pscale_tkn_{u:43}"},
    {"PlanetScale password", "pscale_pw_{u:43}"},
    {"PlanetScale OAuth token", "pscale_oauth_{u:43}"},
    {"Supabase token", "sbp_{h:40}"},
    {"Supabase secret key", "sb_secret_{u:31}"},
    {"Pulumi token", "pul-{h:40}"},
    {"Terraform Cloud token", "{n:14}.atlasv1.{u:67}"},
    {"Vault service token", "hvs.{u:90-120}"},
    {"Vault batch token", "hvb.{u:138-200}"},
    {"Doppler personal token", "dp.pt.{n:43}"},
    {"Doppler service token", "dp.st.{a:8}.{n:43}"},
    {"Prefect key", "pnu_{n:36}"},
    {"Defined Networking token", "dnkey-{a:26}-{a:52}"},
    {"Tailscale key", "tskey-auth-{n:17}-{n:30}"},
    {"age key", "AGE-SECRET-KEY-1{A:58}"},
    // Observability.
    {"Sentry user token", "sntryu_{h:64}"},
    {"Sentry organization token", "sntrys_eyJpYXQiO{b:30-60}LCJyZWdpb25fdXJs{b:30-60}_{b:43}"},
    {"Sentry token, short prefix", "sntrs_{u:30-60}"},
    {"Sentry token, short user prefix", "sntru_{u:30-60}"},
    {"Grafana API key", "eyJrIjoi{n:70-100}"},
    {"Grafana Cloud token", "glc_{b:32-120}"},
    {"Grafana service account token", "glsa_{n:32}_{x:8}"},
    {"New Relic user key", "NRAK-{A:27}"},
    {"New Relic browser key", "NRJS-{h:19}"},
    {"New Relic insert key", "NRII-{u:32}"},
    {"Dynatrace token", "dt0c01.{A:24}.{A:64}"},
    // Payment and commerce.
    {"Stripe secret key", "sk_live_{n:24-99}"},
    {"Stripe test key", "sk_test_{n:24-99}"},
    {"Stripe restricted key", "rk_live_{n:24-99}"},
    {"Stripe production key", "sk_prod_{n:24-99}"},
    {"Stripe restricted production key", "rk_prod_{n:24-99}"},
    {"Stripe webhook secret", "whsec_{n:32}"},
    {"Shippo live token", "shippo_live_{x:40}"},
    {"Shippo test token", "shippo_test_{x:40}"},
    {"Shopify access token", "shpat_{x:32}"},
    {"Shopify custom app token", "shpca_{x:32}"},
    {"Shopify shared secret", "shpss_{x:32}"},
    {"Square access token", "sq0atp-{u:22}"},
    {"Square secret", "sq0csp-{u:43}"},
    {"Square production token", "EAAA{u:60}"},
    {"Flutterwave secret key", "FLWSECK_TEST-{g:32}-X"},
    {"Flutterwave public key", "FLWPUBK_TEST-{g:32}-X"},
    {"Flutterwave encryption key", "FLWSECK_TEST{g:12}"},
    {"Braintree token", "access_token$production${a:16}${h:32}"},
    {"Plaid access token", "access-production-{h:8}-{h:4}-{h:4}-{h:4}-{h:12}"},
    {"Plaid sandbox token", "access-sandbox-{h:8}-{h:4}-{h:4}-{h:4}-{h:12}"},
    {"Duffel token", "duffel_live_{u:43}"},
    {"EasyPost key", "EZAK{n:54}"},
    {"EasyPost test key", "EZTK{n:54}"},
    // Identity and secrets management.
    {"Azure AD client secret", "{n:3}{d:1}Q~{t:34}"},
    {"1Password secret key", "A3-{A:6}-{A:11}-{A:5}-{A:5}-{A:5}"},
    {"1Password service account token", "ops_eyJ{b:250-300}"},
    {"Authress key", "sc_{a:10}.{a:5}.acc_{a:20}.{u:60}"},
    {"42 client secret", "s-s4t2ud-{h:64}"},
    {"Adobe client secret", "p8e-{n:32}"},
    {"MaxMind license key", "{n:6}_{n:29}_mmk"},
    {"SettleMint personal token", "sm_pat_{n:16}"},
    {"SettleMint application token", "sm_aat_{n:16}"},
    {"SettleMint service token", "sm_sat_{n:16}"},
    {"JSON web token", "eyJ{u:20-40}.eyJ{u:20-80}.{u:43}"},
    {"JSON web token, base64-encoded", "ZXlKaGJHY2lPaU{b:100-200}"},
    {"Mapbox secret token", "sk.eyJ1Ijoi{n:40-60}.{u:22}"},
    // Messaging, mail and social.
    {"Slack bot token", "xoxb-{d:10-13}-{d:10-13}-{n:24}"},
    {"Slack user token", "xoxp-{d:10-13}-{d:10-13}-{d:10-13}-{h:32}"},
    {"Slack configuration token", "xoxe.xoxp-1-{A:163}"},
    {"Slack refresh token", "xoxe-1-{A:146}"},
    {"Slack app token", "xapp-1-{A:11}-{d:13}-{h:64}"},
    {"Slack webhook", "https://hooks.slack.com/services/T{A:8}/B{A:8}/{n:24}"},
    {"Discord webhook", "https://discord.com/api/webhooks/112233445566778899/{u:68}"},
    {"Teams webhook",
     "https://velmora.webhook.office.com/webhookb2/{h:8}-{h:4}-{h:4}-{h:4}-{h:12}@{h:8}-{h:4}-{h:4}-{h:4}-{h:12}"
     "/IncomingWebhook/{h:32}/{h:8}-{h:4}-{h:4}-{h:4}-{h:12}"},
    {"Telegram bot token", "123456789:AA{u:33}"},
    {"Twilio key", "SK{h:32}"},
    {"SendGrid key", "SG.{u:22}.{u:43}"},
    {"Brevo key", "xkeysib-{h:64}-{n:16}"},
    {"Mailgun key", "key-{h:32}"},
    {"Mailgun public key", "pubkey-{h:32}"},
    {"Mailgun signing key", "{h:32}-{h:8}-{h:8}"},
    {"Mailchimp key", "{h:32}-us{d:2}"},
    {"Notion token", "ntn_{d:11}{n:35}"},
    {"Airtable token", "pat{n:14}.{h:64}"},
    {"Facebook token", "EAACEdEose0cBA{n:100-160}"},
    {"X bearer token", "AAAAAAAAAAAAAAAAAAAAA{n:80-100}"},
    {"X bearer token, shorter", "AAAAAAAAAAAAAAAAAAAAAA{n:30-38}"},
    {"Dropbox short-lived token", "sl.{u:135-150}"},
};

// Where tokens are met: before and after the token.
struct Context {
    const char* before;
    const char* after;
};
const std::vector<Context> kContexts = {
    {"deploy failed with ", " at step 3"},
    {R"({"note":")", R"(","n":1})"},
    {"echo '", "' | wc -c"},
    {"", ""},
};

// Draws with a fixed seed, so a failure names a token that comes again.
constexpr std::uint64_t kSeed = 0x7e11a;
constexpr int kSamplesPerFormat = 12;

TEST(CredentialFormats, EveryMarkedFormatIsRedactedWhereverItStands) {
    std::mt19937_64 draw(kSeed);
    for (const Format& format : kMarkedFormats) {
        for (int sample = 0; sample < kSamplesPerFormat; ++sample) {
            const Token token = drawToken(format.format, draw);
            const Context& context = kContexts[static_cast<std::size_t>(sample) % kContexts.size()];
            const std::string text = context.before + token.text + context.after;
            const auto redacted = Diagnostics::redactCredentials(text);
            ASSERT_TRUE(redacted.has_value()) << format.vendor;
            bool leaked = false;
            for (const std::string& part : token.randomParts) {
                // Runs short enough to occur by chance in the words around
                // ("-us21" of a mail list key) may stay.
                if (part.size() >= 6 && redacted->find(part) != std::string::npos) leaked = true;
            }
            EXPECT_FALSE(leaked) << format.vendor << ": " << *redacted;
            EXPECT_NE(redacted->find("[redacted]"), std::string::npos) << format.vendor << ": " << *redacted;
            EXPECT_TRUE(redacted->starts_with(context.before) && redacted->ends_with(context.after))
                << format.vendor << ": the words around went too: " << *redacted;
        }
    }
}

// Formats with no mark of their own: found by the name they are assigned to,
// in the forms configuration and environments write them.
TEST(CredentialFormats, UnmarkedFormatsAreRedactedByTheirName) {
    struct Named {
        const char* vendor;
        const char* name;
        const char* format;
    };
    const std::vector<Named> named = {
        {"Datadog API key", "DD_API_KEY", "{h:32}"},
        {"Algolia key", "ALGOLIA_API_KEY", "{h:32}"},
        {"Azure storage key", "AZURE_STORAGE_ACCOUNT_KEY", "{b:86}=="},
        {"Cloudflare global key", "CLOUDFLARE_API_KEY", "{h:37}"},
        {"Cloudflare token", "CLOUDFLARE_API_TOKEN", "{u:40}"},
        {"Snyk token", "SNYK_TOKEN", "{h:8}-{h:4}-{h:4}-{h:4}-{h:12}"},
        {"HubSpot key", "hubspot_api_key", "{h:8}-{h:4}-{h:4}-{h:4}-{h:12}"},
        {"Heroku key", "HEROKU_API_KEY", "{h:8}-{h:4}-{h:4}-{h:4}-{h:12}"},
        {"Okta token", "OKTA_API_TOKEN", "00{u:40}"},
        {"Vault legacy token", "VAULT_TOKEN", "s.{n:24}"},
        {"Mapbox public token", "MAPBOX_ACCESS_TOKEN", "pk.{n:60}.{u:22}"},
        {"Dropbox long-lived token", "DROPBOX_TOKEN", "{a:11}AAAAAAAAAA{u:43}"},
        {"Cohere key", "COHERE_API_KEY", "{n:40}"},
        {"Mistral key", "MISTRAL_API_KEY", "{n:32}"},
        {"Together key", "TOGETHER_API_KEY", "{h:64}"},
        {"Sumo Logic key", "SUMO_ACCESS_KEY", "{n:64}"},
        {"Honeycomb key", "HONEYCOMB_API_KEY", "{n:22}"},
        {"Sentry auth token", "SENTRY_AUTH_TOKEN", "{h:64}"},
        {"Twilio auth token", "TWILIO_AUTH_TOKEN", "{h:32}"},
        {"Pusher secret", "PUSHER_APP_SECRET", "{h:20}"},
        {"Mattermost token", "MATTERMOST_TOKEN", "{a:26}"},
        {"Twitch client secret", "TWITCH_CLIENT_SECRET", "{a:30}"},
        {"GoCardless token", "GOCARDLESS_ACCESS_TOKEN", "live_{u:40}"},
        {"Lob key", "LOB_API_KEY", "live_{h:35}"},
        {"Coinbase secret", "COINBASE_API_SECRET", "{n:64}"},
        {"Linode token", "LINODE_TOKEN", "{h:64}"},
        {"Auth0 client secret", "AUTH0_CLIENT_SECRET", "{u:64}"},
        {"Beamer key", "beamer_api_key", "b_{u:44}"},
    };
    const std::vector<std::string> forms = {"{name}={value}", "export {name}=\"{value}\"", "{name}: {value}",
                                            R"({"{name}":"{value}"})"};
    std::mt19937_64 draw(kSeed + 1);
    for (const Named& row : named) {
        for (const std::string& form : forms) {
            const Token token = drawToken(row.format, draw);
            std::string text = form;
            text.replace(text.find("{name}"), 6, row.name);
            text.replace(text.find("{value}"), 7, token.text);
            const auto redacted = Diagnostics::redactCredentials(text);
            ASSERT_TRUE(redacted.has_value());
            EXPECT_EQ(redacted->find(token.randomParts.front()), std::string::npos) << row.vendor << ": " << *redacted;
            EXPECT_NE(redacted->find(row.name), std::string::npos) << row.vendor << ": the name went: " << *redacted;
        }
    }
}

// Text that only looks close to the formats above stays as it is.
TEST(CredentialFormats, LookAlikesOfMarkedFormatsStay) {
    const std::vector<std::string> kept = {
        "merged 4b1d2c3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c into main",
        "digest sha256:4b1d2c3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d",
        "see sl.example.com and t1.small instances",
        "API-Version: 2024-01-01",
        "icons/ico-small.png and favicon.ico",
        "NRJS-1 and NRII-2 are ticket numbers",
        "access-production-ready is a label",
        "the YC batch and AQVN team met",
        "pubkey-auth is enabled",
        "sk_prod_ratio=0.5",
        "sm_pat_count: 3",
        "sha256~ marks a digest",
        "restored glance-api-requirements-txt.py.backup1 from the archive",
        "YC_DEPLOYMENT_ENVIRONMENT_CONFIGURATION_X=prod",
    };
    for (const std::string& text : kept) EXPECT_EQ(Diagnostics::redactCredentials(text), text);
}

}  // namespace
}  // namespace velmora
