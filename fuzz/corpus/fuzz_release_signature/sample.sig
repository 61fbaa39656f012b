UpdateDLL signature 1
key: a0a1a2a3a4a5a6a7
release: 105
expires: 2027-06-30
file: v105/index.dat
signature: AAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK+2vcTL0tng5+71/AMKERgfJi00O0JJUFdeZWxzeoGIj5adpKuyuQ==
