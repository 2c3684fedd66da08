// Freqtrade configuration files as bots keep them, for the whitelist and settings tests.
#pragma once

#include <string>

namespace morvik::testing {

// A futures bot: whitelist inside "exchange", "pair_blacklist": [] on one line after it.
inline const std::string kFuturesConfig = R"({
    "max_open_trades": 5,
    "stake_currency": "USDT",
    "stake_amount": 200,
    "tradable_balance_ratio": 1,
    "fiat_display_currency": "USD",
    "dry_run": true,
    "timeframe": "3m",
    "dry_run_wallet": 1000,
    "cancel_open_orders_on_exit": true,
    "trading_mode": "futures",
    "margin_mode": "isolated",
    "exchange": {
        "name": "binance",
        "key": "",
        "secret": "",
        "ccxt_config": {},
        "ccxt_async_config": {},
        "pair_whitelist": [
            "1INCH/USDT:USDT",
            "ALGO/USDT:USDT"
        ],
        "pair_blacklist": []
    },
    "entry_pricing": {
        "price_side": "same",
        "use_order_book": true,
        "order_book_top": 1,
        "price_last_balance": 0.0,
        "check_depth_of_market": {
            "enabled": false,
            "bids_to_ask_delta": 1
        }
    },

    "bot_name": "futures-bot"
}
)";

// A spot bot with the older layout: whitelist at the top level, a multi-line blacklist
// after it, a blank line inside the blacklist, and no line break at the end.
inline const std::string kTopLevelConfig =
    "{\n"
    "    \"max_open_trades\": 3,\n"
    "    \"stake_currency\": \"BTC\",\n"
    "    \"stake_amount\": 0.05,\n"
    "    \"amend_last_stake_amount\": false,\n"
    "    \"last_stake_amount_min_ratio\": 0.5,\n"
    "    \"dry_run\": true,\n"
    "    \"dry_run_wallet\": 1000,\n"
    "    \"pair_whitelist\": [\n"
    "        \"ALGO/BTC\",\n"
    "        \"ATOM/BTC\",\n"
    "        \"BAT/BTC\"\n"
    "    ],\n"
    "    \"pair_blacklist\": [\n"
    "\n"
    "        \"DOGE/BTC\"\n"
    "    ],\n"
    "    \"exchange\": {\"name\": \"kraken\", \"key\": \"your_exchange_key\"}\n"
    "}";

// A bot created with an empty whitelist written as [] on the key line; the next array's
// closing line must never be taken for the whitelist's.
inline const std::string kInlineEmptyConfig = R"({
    "stake_amount": 10,
    "max_open_trades": 4,
    "dry_run": false,
    "exchange": {
        "name": "okx",
        "pair_whitelist": [],
        "pair_blacklist": [
            "BNB/USDT:USDT",
            "BUSD/USDT:USDT"
        ],
        "ccxt_config": {}
    }
}
)";

// The same as kFuturesConfig with CRLF line endings.
inline std::string WithCRLF(const std::string& lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace morvik::testing
