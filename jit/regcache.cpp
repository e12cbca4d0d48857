// regcache
