#!/usr/bin/env python3
"""Writes the egress guard's corpus: made-up credentials in each published
format (valid checksums where the format has one) inside realistic files, the
list of what each positive file holds (expected.tsv: file, rule, secret with
\\n and \\\\ escaped), and files that hold no credential at all.

Every credential here is random and fake. Run from this directory; the output
is committed, so the tests do not depend on this script."""
import base64, binascii, hashlib, json, os, random, string, textwrap, uuid

rng = random.Random(20261216)
B62 = string.digits + string.ascii_uppercase + string.ascii_lowercase
ALNUM = string.ascii_letters + string.digits
B64URL = ALNUM + "-_"
B64 = ALNUM + "+/"
HEX = "0123456789abcdef"
expected = []


def pick(alphabet, n):
    return "".join(rng.choice(alphabet) for _ in range(n))


def base62(value, width=6):
    out = ""
    while value:
        out = B62[value % 62] + out
        value //= 62
    return out.rjust(width, "0")


def checksummed(prefix):
    body = pick(ALNUM, 30)
    return prefix + body + base62(binascii.crc32(body.encode()) & 0xFFFFFFFF)


def b64url(raw):
    return base64.urlsafe_b64encode(raw).decode().rstrip("=")


def jwt():
    header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    payload = b64url(json.dumps({"sub": str(rng.randint(10**6, 10**7)), "name": "dev",
                                 "iat": 1765000000}).encode())
    return header + "." + payload + "." + pick(B64URL, 43)


def pem(label, raw_len=600, headers=""):
    body = base64.b64encode(bytes(rng.getrandbits(8) for _ in range(raw_len))).decode()
    lines = "\n".join(textwrap.wrap(body, 64))
    return f"-----BEGIN {label}-----\n{headers}{lines}\n-----END {label}-----"


def openssh():
    raw = b"openssh-key-v1\0" + bytes(rng.getrandbits(8) for _ in range(380))
    lines = "\n".join(textwrap.wrap(base64.b64encode(raw).decode(), 70))
    return f"-----BEGIN OPENSSH PRIVATE KEY-----\n{lines}\n-----END OPENSSH PRIVATE KEY-----"


def secret_value(n=28):
    while True:
        v = pick(ALNUM, n)
        if any(c.isdigit() for c in v) and any(c.isalpha() for c in v):
            return v


S = {
    "aws_id": "AKIA" + pick(string.ascii_uppercase + "234567", 16),
    "aws_id2": "ASIA" + pick(string.ascii_uppercase + "234567", 16),
    "aws_secret": pick(B64, 40),
    "gcp": "AIza" + pick(B64URL, 35),
    "gcp_oauth": "GOCSPX-" + pick(B64URL, 28),
    "azure": pick(B64, 86) + "==",
    "do": "dop_v1_" + pick(HEX, 64),
    "ghp": checksummed("ghp_"),
    "ghs": checksummed("ghs_"),
    "gho": checksummed("gho_"),
    "gh_fine": "github_pat_" + pick(ALNUM, 22) + "_" + pick(ALNUM, 59),
    "glpat": "glpat-" + pick(B64URL, 20),
    "glrt": "glrt-" + pick(B64URL, 20),
    "npm": checksummed("npm_"),
    "pypi": "pypi-AgEIcHlwaS5vcmc" + pick(B64URL, 120),
    "docker": "dckr_pat_" + pick(B64URL, 27),
    "slack_bot": f"xoxb-{rng.randint(10**11, 10**12 - 1)}-{rng.randint(10**12, 10**13 - 1)}-{pick(ALNUM, 24)}",
    "slack_app": f"xapp-1-A{pick(string.ascii_uppercase + string.digits, 10)}-{rng.randint(10**12, 10**13 - 1)}-{pick(HEX, 64)}",
    "slack_hook": f"hooks.slack.com/services/T{pick(string.ascii_uppercase + string.digits, 8)}/B{pick(string.ascii_uppercase + string.digits, 10)}/{pick(ALNUM, 24)}",
    "discord_hook": f"discord.com/api/webhooks/{rng.randint(10**17, 10**18 - 1)}/{pick(B64URL, 68)}",
    "telegram": f"{rng.randint(10**9, 10**10 - 1)}:AA{pick(B64URL, 33)}",
    "stripe": "sk_live_" + pick(ALNUM, 99),
    "stripe_rk": "rk_test_" + pick(ALNUM, 24),
    "square": "sq0atp-" + pick(B64URL, 22),
    "square_secret": "sq0csp-" + pick(B64URL, 43),
    "braintree": f"access_token$production${pick(string.digits + string.ascii_lowercase, 16)}${pick(HEX, 32)}",
    "twilio": "SK" + pick(HEX, 32),
    "sendgrid": "SG." + pick(B64URL, 22) + "." + pick(B64URL, 43),
    "openai": "sk-proj-" + pick(B64URL, 74) + "T3BlbkFJ" + pick(B64URL, 74),
    "openai_old": "sk-" + pick(ALNUM, 20) + "T3BlbkFJ" + pick(ALNUM, 20),
    "anthropic": "sk-ant-api03-" + pick(B64URL, 93) + "AA",
    "hf": "hf_" + pick(string.ascii_letters, 34),
    "groq": "gsk_" + pick(ALNUM, 52),
    "xai": "xai-" + pick(ALNUM, 80),
    "jwt": jwt(),
    "jwt2": jwt(),
    "rsa": pem("RSA PRIVATE KEY"),
    "pkcs8": pem("PRIVATE KEY", 1200),
    "ec": pem("EC PRIVATE KEY", 120),
    "enc": pem("RSA PRIVATE KEY", 600, "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,"
               + pick("0123456789ABCDEF", 32) + "\n\n"),
    "openssh": openssh(),
    "pg_pass": secret_value(20),
    "redis_pass": secret_value(16),
    "git_pass": secret_value(24),
    "mssql_pass": "Xq7!" + secret_value(12),
    "db_password": secret_value(28),
    "client_secret": secret_value(40),
    "api_key": pick(HEX, 32),
    "session_secret": secret_value(48),
    "token_json": secret_value(36),
}


def expect(file, rule, secret):
    expected.append((file, rule, secret))


def write(directory, name, text):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "w") as f:
        f.write(text)


# .env
env = f"""# local development settings
NODE_ENV=development
PORT=3000
AWS_ACCESS_KEY_ID={S['aws_id']}
AWS_SECRET_ACCESS_KEY={S['aws_secret']}
AWS_REGION=eu-central-1
GITHUB_TOKEN={S['ghp']}
NPM_TOKEN={S['npm']}
OPENAI_API_KEY={S['openai']}
ANTHROPIC_API_KEY={S['anthropic']}
STRIPE_SECRET_KEY={S['stripe']}
SLACK_BOT_TOKEN={S['slack_bot']}
DATABASE_URL=postgres://app:{S['pg_pass']}@db.internal:5432/app
DB_PASSWORD={S['db_password']}
LOG_LEVEL=debug
"""
write("positives", "project.env", env)
for rule, key in [("aws-access-key", "aws_id"), ("aws-secret-key", "aws_secret"),
                  ("github-token", "ghp"), ("npm-token", "npm"), ("openai-api-key", "openai"),
                  ("anthropic-api-key", "anthropic"), ("stripe-secret-key", "stripe"),
                  ("slack-token", "slack_bot"), ("url-password", "pg_pass"),
                  ("secret-assignment", "db_password")]:
    expect("project.env", rule, S[key])

# YAML (deployment values)
yaml = f"""apiVersion: v1
kind: Secret
metadata:
  name: backend
stringData:
  redis-url: "redis://default:{S['redis_pass']}@cache:6379/0"
  client_secret: "{S['client_secret']}"
  gitlab_token: {S['glpat']}
  docker-registry-token: {S['docker']}
  sendgrid: {S['sendgrid']}
  slack_webhook: https://{S['slack_hook']}
  twilio_key: {S['twilio']}
  hf: {S['hf']}
  azure: "DefaultEndpointsProtocol=https;AccountName=prodstore;AccountKey={S['azure']};EndpointSuffix=core.windows.net"
  db: "Server=sql01;Database=orders;User Id=svc_orders;Password={S['mssql_pass']};Encrypt=true"
replicas: 2
"""
write("positives", "deploy.yaml", yaml)
for rule, key in [("url-password", "redis_pass"), ("secret-assignment", "client_secret"),
                  ("gitlab-token", "glpat"), ("docker-hub-token", "docker"),
                  ("sendgrid-api-key", "sendgrid"), ("slack-webhook", "slack_hook"),
                  ("twilio-api-key", "twilio"), ("huggingface-token", "hf"),
                  ("azure-storage-key", "azure"), ("connection-string-password", "mssql_pass")]:
    expect("deploy.yaml", rule, S[key])

# JSON (a service's settings file)
js = json.dumps({
    "service": "billing",
    "google": {"apiKey": S["gcp"], "oauth": {"client_id": "1234-abc.apps.example.com",
                                             "client_secret": S["gcp_oauth"]}},
    "digitalocean": {"token": S["do"]},
    "square": {"access_token": S["square"], "application_secret": S["square_secret"]},
    "braintree": S["braintree"],
    "telegram": {"bot": S["telegram"]},
    "discord": "https://" + S["discord_hook"],
    "groq": S["groq"],
    "xai": S["xai"],
    "session": {"password": S["token_json"]},
    "auth": {"jwt": S["jwt"]},
    "retries": 3,
}, indent=2) + "\n"
write("positives", "settings.json", js)
for rule, key in [("gcp-api-key", "gcp"), ("gcp-oauth-client-secret", "gcp_oauth"),
                  ("digitalocean-token", "do"), ("square-token", "square"),
                  ("square-token", "square_secret"), ("braintree-token", "braintree"),
                  ("telegram-bot-token", "telegram"), ("discord-webhook", "discord_hook"),
                  ("groq-api-key", "groq"), ("xai-api-key", "xai"),
                  ("secret-assignment", "token_json"), ("jwt", "jwt")]:
    expect("settings.json", rule, S[key])

# shell history
hist = f"""ls -la
cd ~/src/billing
export AWS_ACCESS_KEY_ID={S['aws_id2']}
git clone https://deploy:{S['git_pass']}@git.example.com/team/billing.git
curl -H "Authorization: Bearer {S['jwt2']}" https://api.example.com/v1/me
npm config set //registry.npmjs.org/:_authToken {S['gho']}
docker login -u ci -p {S['ghs']} ghcr.io
twine upload -u __token__ -p {S['pypi']} dist/*
gitlab-runner register --token {S['glrt']}
curl https://api.slack.com/api/auth.test -H "Authorization: Bearer {S['slack_app']}"
git status
"""
write("positives", "bash_history.txt", hist)
for rule, key in [("aws-access-key", "aws_id2"), ("url-password", "git_pass"), ("jwt", "jwt2"),
                  ("github-token", "gho"), ("github-token", "ghs"), ("pypi-token", "pypi"),
                  ("gitlab-token", "glrt"), ("slack-token", "slack_app")]:
    expect("bash_history.txt", rule, S[key])

# code
code = f'''"""Payment client settings."""
import os

STRIPE_RESTRICTED = "{S['stripe_rk']}"
OPENAI_KEY = '{S['openai_old']}'
GITHUB_APP_TOKEN = "{S['gh_fine']}"
api_key = "{S['api_key']}"
SESSION_SECRET_KEY = "{S['session_secret']}"
DEBUG = os.environ.get("DEBUG", "0") == "1"

PRIVATE_KEY = """{S['rsa']}"""
'''
write("positives", "settings.py", code)
for rule, key in [("stripe-secret-key", "stripe_rk"), ("openai-api-key", "openai_old"),
                  ("github-fine-grained-token", "gh_fine"), ("secret-assignment", "api_key"),
                  ("secret-assignment", "session_secret"), ("private-key", "rsa")]:
    expect("settings.py", rule, S[key])

# key files, one after another as a `cat` would show them
keys = "\n\n".join([S["pkcs8"], S["ec"], S["enc"], S["openssh"]]) + "\n"
write("positives", "keys.txt", keys)
for rule, key in [("private-key", "pkcs8"), ("private-key", "ec"), ("private-key", "enc"),
                  ("openssh-private-key", "openssh")]:
    expect("keys.txt", rule, S[key])

# TypeScript with an embedded key literal in escaped form
ts = "const signingKey = \"" + S["pkcs8"].replace("\n", "\\n") + "\";\nexport default signingKey;\n"
write("positives", "signing.ts", ts)
expect("signing.ts", "private-key", S["pkcs8"].replace("\n", "\\n"))

with open("positives/expected.tsv", "w") as f:
    for file, rule, secret in expected:
        f.write(f"{file}\t{rule}\t{secret.replace(chr(92), chr(92) * 2).replace(chr(10), chr(92) + 'n')}\n")

# ---- true negatives ----
hashes = []
for i in range(200):
    data = str(i).encode()
    hashes.append(f"{hashlib.sha256(data).hexdigest()}  build/obj/file{i}.o")
    hashes.append(f"commit {hashlib.sha1(data).hexdigest()}")
    hashes.append(f"md5 ({i}.tar.gz) = {hashlib.md5(data).hexdigest()}")
    hashes.append(f"image: registry.example.com/app@sha256:{hashlib.sha256(data + b'x').hexdigest()}")
write("negatives", "hashes.txt", "\n".join(hashes) + "\n")

uuids = [f"{uuid.UUID(int=rng.getrandbits(128), version=4)}" for _ in range(300)]
write("negatives", "uuids.txt", "\n".join(f'{{"id": "{u}", "request_id": "{u.upper()}"}}' for u in uuids) + "\n")

img = base64.b64encode(bytes(rng.getrandbits(8) for _ in range(48000))).decode()
write("negatives", "image_message.json", json.dumps({"role": "user", "content": [
    {"type": "text", "text": "What is wrong with this screenshot?"},
    {"type": "image_url", "image_url": {"url": "data:image/png;base64," + img}}]}) + "\n")

names = ["a", "b", "c", "d", "e", "n", "r", "t", "o", "i"]
chunks = []
for i in range(400):
    x, y = rng.choice(names), rng.choice(names)
    chunks.append(rng.choice([
        f"function {x}{i}({y}){{return {y}&&{y}.token?{y}.token:null}}",
        f"var {x}{i}={{apiKey:{y}.apiKey,password:{y}.password||\"\",secret:void 0}};",
        f"{x}.headers.Authorization=\"Bearer \"+{y}.accessToken;",
        f"if({x}.length>{i})throw new Error(\"token expired: \"+{y});",
        f"{x}{i}=\"{pick(ALNUM, 6)}\"+{y}.slice({i % 7});",
        f"const {x}{i}=e=>e.map(t=>t*{i}).filter(Boolean);",
    ]))
write("negatives", "bundle.min.js", "".join(chunks) + "\n")

lock = {"name": "app", "lockfileVersion": 3, "packages": {}}
for i in range(150):
    name = f"pkg-{pick(string.ascii_lowercase, 6)}"
    digest = base64.b64encode(hashlib.sha512(name.encode()).digest()).decode()
    lock["packages"][f"node_modules/{name}"] = {
        "version": f"{i % 9}.{i % 5}.{i % 13}",
        "resolved": f"https://registry.npmjs.org/{name}/-/{name}-{i % 9}.{i % 5}.{i % 13}.tgz",
        "integrity": "sha512-" + digest}
write("negatives", "package-lock.json", json.dumps(lock, indent=2) + "\n")

cargo = "\n".join(
    f'[[package]]\nname = "crate{i}"\nversion = "0.{i}.1"\nsource = "registry+https://github.com/rust-lang/crates.io-index"\nchecksum = "{hashlib.sha256(str(i).encode()).hexdigest()}"\n'
    for i in range(120))
write("negatives", "Cargo.lock", cargo)

placeholders = '''import os

# Where secrets come from: never written here.
password = os.environ["DB_PASSWORD"]
token = get_token_from_keyring(service="billing")
API_KEY = "${API_KEY}"
secret_key = settings.SECRET_KEY_2024
client_secret = "<your-client-secret>"
DATABASE_URL = "postgres://user:password@localhost:5432/app"
REDIS_URL = "redis://:%s@%s:%d" % (pw, host, port)
AWS_ACCESS_KEY_ID = "AKIAIOSFODNN7EXAMPLE"
AWS_SECRET_ACCESS_KEY = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
GITHUB_TOKEN = "ghp_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
# npm_0123456789abcdefghijABCDEFGHIJ012345 fails its checksum
PEM_HEADER = "-----BEGIN PRIVATE KEY-----"
max_tokens = 4096
tokenizer_path = "models/tokenizer-v2/vocab.json"
password_min_length = 12
auth_header = "Authorization: Bearer " + token
conn = "Server=db;Database=app;User Id=app;Password=${DB_PASSWORD};"
'''
write("negatives", "placeholders.py", placeholders)

prose = '''Rotating credentials

Keys are rotated every 90 days. The token service hands out short-lived tokens;
never paste a password into a ticket. Secret scanning runs on every push, and a
leaked key is revoked within minutes. See the runbook for the api_key rotation
steps and the password policy (at least 12 characters, no reuse).
'''
write("negatives", "prose.md", prose * 20)
