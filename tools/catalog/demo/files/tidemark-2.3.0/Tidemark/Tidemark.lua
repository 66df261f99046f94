-- Tidemark 2.3.0: unit frames and bars.
local addon = {}
addon.version = "2.3.0"
Tidemark = addon
