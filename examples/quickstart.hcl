# The configuration of examples/quickstart.py. The script sets QUICKSTART_MODEL to the first of
# these providers it can use: openai or anthropic when their key is in the environment, else the
# bundled offline provider, whose address it puts in OFFLINE_PROVIDER_URL.
default_model = env("QUICKSTART_MODEL")

providers {
  name     = "openai"
  api_key  = env("OPENAI_API_KEY")
  base_url = env("OPENAI_BASE_URL")
  models { id = "gpt-4o" }
}

providers {
  name     = "anthropic"
  api_key  = env("ANTHROPIC_API_KEY")
  base_url = env("ANTHROPIC_BASE_URL")
  models { id = "claude-sonnet-4-20250514" }
}

# An OpenAI-compatible server on 127.0.0.1 that plays the quickstart's exchange.
providers {
  name     = "offline"
  api_key  = "offline"
  base_url = env("OFFLINE_PROVIDER_URL")
  models { id = "scripted" }
}
