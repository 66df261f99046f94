-- Veskarn Creator, build 6: captures the creator's setup.
VeskarnCreator = { build = 6 }
