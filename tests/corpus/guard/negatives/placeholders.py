import os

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
