-- Shared code for Tidemark.
TidemarkLib = { major = 1, minor = 1 }
