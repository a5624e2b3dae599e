# Agent configuration
default_model = "anthropic/claude"
max_tool_rounds = 18446744073709551615
storage_backend = file
skill_dirs = ["./skills", "/opt/skills",]

providers "anthropic" {
  name    = "anthropic"
  api_key = env("ANTHROPIC_API_KEY")
  models {
    id   = "claude"
    cost = { input: 3.0, output = 15, cache_read = 0.3 }
  }
}

mcp_servers {
  name = "fs"
  env {
    MY_TOKEN = provider::env("TOKEN")
  }
  headers { X-Api-Key = "Bearer ${env("KEY")}" }
}

memory {
  max_short_term = 5 // trailing
  relevance = { decay = -0.5, weights = [1, -9223372036854775808, 1e-3] }
}
