# Fixed endpoints and tables of the app. Placeholders for this build; a release build sets the
# operator's real values with -D. Lists are comma-separated.
set(TALVORA_CONNECTIVITY_CHECK_URL "https://connectivity.talvora.invalid/generate_204" CACHE STRING "delay-test endpoint")
set(TALVORA_SUB_PATH_PREFIX "/p7qrmte2hvy3jcsu/" CACHE STRING "path prefix of the operator's subscription service")
set(TALVORA_SUB_MIRRORS "https://sub1.talvora.invalid,https://sub2.talvora.invalid:8443,https://sub3.talvora.invalid"
    CACHE STRING "subscription mirror base URLs, in order")
set(TALVORA_RELAY_ADDRESS "198.51.100.20" CACHE STRING "IPv4 address of the operator's relay server")
set(TALVORA_RELAY_TABLE
    "nl1.talvora.invalid:443,nl2.talvora.invalid:443,de1.talvora.invalid:443,de2.talvora.invalid:443,fi1.talvora.invalid:443,fi2.talvora.invalid:443,se1.talvora.invalid:443,pl1.talvora.invalid:443,lv1.talvora.invalid:443,ee1.talvora.invalid:443,tr1.talvora.invalid:443,kz1.talvora.invalid:443,us1.talvora.invalid:443,gb1.talvora.invalid:8443"
    CACHE STRING "operator endpoints mapped in order to relay ports 9001-9014")
# Registrable domains of widely used Russian online services that the direct-routing rule sends
# around the proxy, after the zones "ru", "su" and "xn--p1ai": two social networks with their
# content-delivery and API domains, a search portal with its static-content, cloud and short-link
# domains, then a map service, a bank, a marketplace, the public-services portal and the tax service.
set(TALVORA_DIRECT_DOMAINS
    "vk.com,vk.me,userapi.com,ok.ru,mycdn.me,okcdn.ru,yandex.ru,yandex.net,yastatic.net,yandexcloud.net,ya.ru,2gis.ru,sberbank.ru,ozon.ru,gosuslugi.ru,nalog.ru"
    CACHE STRING "service domains routed directly when the Russian bypass is on")
set(TALVORA_SUPPORT_BOT "talvora_support_bot" CACHE STRING "Telegram handle of the support bot")
set(TALVORA_SETUP_BOT "talvora_setup_bot" CACHE STRING "Telegram handle of the setup bot")
set(TALVORA_SITE_URL "https://talvora.invalid" CACHE STRING "the web site's address")
set(TALVORA_TELEGRAM_WEB_HOST "https://t.me" CACHE STRING "where a Telegram handle's web page lives")
set(TALVORA_FLAG_IMAGE_HOST "https://flags.talvora.invalid" CACHE STRING "flag-image service base URL")
set(TALVORA_UPDATE_BASES "https://update1.talvora.invalid,https://update2.talvora.invalid"
    CACHE STRING "the two update server base URLs (scheme, host, port), asked at the same time")
# The installer is started only when its Authenticode signature chains to a trusted root and its
# signer is the operator's own code-signing certificate: the SHA-256 fingerprints of the accepted
# signer certificates (DER), comma-separated so a build can also accept the certificate that
# replaces the current one. No fingerprint here (the placeholder) means no installer is accepted.
set(TALVORA_UPDATE_PUBLISHERS "" CACHE STRING "SHA-256 fingerprints of the accepted installer signer certificates")
# Where the trusted roots come from when the signature is checked with osslsigncode (not on Windows,
# whose own certificate store decides there).
set(TALVORA_UPDATE_CA_FILE "/etc/ssl/certs/ca-certificates.crt" CACHE STRING "trusted roots for the installer check off Windows")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/base/build_settings.h.in ${CMAKE_CURRENT_BINARY_DIR}/generated/build_settings_values.h @ONLY)
target_include_directories(talvora_lib PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/generated)
