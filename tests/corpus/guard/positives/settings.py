"""Payment client settings."""
import os

STRIPE_RESTRICTED = "rk_test_TX91LnlawQyD2iDTN7tfxrrt"
OPENAI_KEY = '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'
GITHUB_APP_TOKEN = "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"
api_key = "ed5e12f8e4216d6a10ec00043eea7d7f"
SESSION_SECRET_KEY = "mCflcmNF9nlwBiK2WPvjshVP9FqMau57M1uD41B6xhwYX7YM"
DEBUG = os.environ.get("DEBUG", "0") == "1"

PRIVATE_KEY = """-----BEGIN RSA PRIVATE KEY-----
IhvOF+/pgshBUx7X4c7yt8cfAvI4+SHMg1OsUvIl/c1yB2qeGKt/ldMsYkwVSBxK
CjoliBv2Wyu9+hEDfE7msAZiwKR1KJx/kEOj6i7MNY+kfomh7KEtHkjbUHdeDlrr
UiKNBsvUhKFtebI1i8h4hcZ+jVHvXUL2tcRHmfPvrmFruhLdYTF1inPoObH4uy6v
HLIOqSsBN++TIWmtxdqw3HV8gCDQ2GsAIHWMsA7mFCgVPvnh4dmTJVXRI8IrjAA2
l9Qq1BGh7t+yzPtjdODmRGj5a/N4Fu3p8ueZt7AXrkH2P2XuE0nBOrHX1kq8o7uQ
0AJgQPZbpxNh6ZYv8k4zzWf+k0VnqmumLVivWm54tvBzNB6NaKa3vLgPLeCMNpmX
esHphVT1Y9g8fBzsM7LtnTt++kxwtM2SbrVeIbgf5gFUeP48msrd1+9vCkLkeZt8
OI1+vbI5Gs1fH+K+aBT/jQpQIpdARMWnpiWGyFiRRJbjjaB+kDJjAByqikFyol03
/Iqk36N06jwdMlTUfy92zvLEEqzhEDiB0EEzAjdccRcXKgqRBUWy8ZrSufLQYBOn
9O3zKIQ9gM/+nXwBmB1DNbLFP6tHsKpqGyU+ShyTARBzjuaMw2Q8xdwhEHOiFaVw
+M61wPQWqLCLRH+WNMTPz7I7utGPGYaDnAv4QGypn/EqS2xdfCUuanm3l2hoXkvx
ahLsHFMwEw/09aGJjR5LPM9MXZOiMn8nynHobW1jv+vlsoysWTwNp/cpKiEXMMQf
GIOQSzHUJAyPfqcgNyfsY0fTFz1dYaod
-----END RSA PRIVATE KEY-----"""
