from tramsel.exchange_profile.c_tradehours import PROFILE_CN as PROFILE_CN

__test__: dict[str, object]
