// What every catalogue must hold: the codes, the keys each language leaves in English,
// the rows whose text is fixed word for word, and the two pieces of the days-free text.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace veltra::test {

// One language's expectation. An empty englishKeys set, as for ar or ja, means no key may read as
// its English text.
struct LanguageExpectation {
  // Catalogue code, in the same form the accessor tests load, such as "af" or "pt".
  std::string code;
  std::set<std::string> englishKeys;  // keys whose text is the English one, and only these
};

// Returns one table built on the first call. A static local in an inline header function is a
// single object across translation units, its initialization is thread-safe, and callers get a
// const reference with no copy.
inline const std::vector<LanguageExpectation>& languageExpectations() {
  // Fifteen languages, in code order; English itself has no row. The hi list also holds
  // afterYourFriend, whose fixed row below is indeed English text.
  static const std::vector<LanguageExpectation> table = {
      {"af",
       {"auto", "home", "premium", "premiumAccount", "protocol", "routeViaVpn", "tips", "veltraApp",
        "websites"}},
      {"ar", {}},
      {"de", {"minute", "premium", "support"}},
      {"el", {"email"}},
      {"es", {"auto", "general", "premium"}},
      {"fa", {}},
      {"fr", {"auto", "minute", "minutes", "ok", "premium", "support"}},
      {"hi",
       {"aboutUs",
        "accountInformation",
        "advanced",
        "afterYourFriend",
        "areYouSureYouWantToDeleteYourAccount",
        "areYouSureYouWantToExitOut",
        "autoConnect",
        "backToLogin",
        "bonusObtained",
        "changePassword",
        "checkUpdate",
        "confirm",
        "confirmPassword",
        "connectFail",
        "connecting",
        "copy",
        "currentServer",
        "deleteAccount",
        "device",
        "dontHaveAnAccountYetRegisterNow",
        "download",
        "email",
        "enterPassword",
        "enterProxyPort",
        "exit",
        "expireTime",
        "forgotPassword",
        "free",
        "freeAccount",
        "general",
        "invalidPortNumberpleaseCheck",
        "language",
        "multipleDeviceOnlineSimultaneously",
        "myInvitationCode",
        "newPassword",
        "noData",
        "oldPassword",
        "or",
        "password",
        "premium",
        "premiumAccount",
        "proxyPort",
        "renewal",
        "runOnSystemStartup",
        "show",
        "signIn",
        "signInSignUp",
        "startConnect",
        "startInBackground",
        "stopConnect",
        "submit",
        "submitSuccessful",
        "successfullyReferred",
        "toConnectToThisNetworkYouNeedToUpgradeTo",
        "totalDevice",
        "upgradeToThePremium",
        "upgradeVip",
        "upload"}},
      {"id", {"email", "premium", "upgradeVip"}},
      {"it", {"bypassVpn", "bypasser", "download", "email", "home", "ok", "password", "premium"}},
      {"ja", {}},
      {"ko", {}},
      {"ms", {"auto", "ok", "premium"}},
      {"pt", {"download", "ok", "premium", "upload", "websites"}},
      {"ru", {}},
  };
  // The reference stays valid for the whole program, since the table is a function-local static.
  return table;
}

// A text that one language's catalogue must give word for word for one key. The fields point at
// string literals with static storage, so rows never dangle.
struct FixedRow {
  // Catalogue code, as in languageExpectations.
  const char* code;
  // Message key looked up through S::text and compared.
  const char* key;
  // Exact expected text, compared with the accessor's answer after toStdString, which yields
  // UTF-8.
  const char* text;
};

// Word for word, with three deliberate repairs: the French upload label reads "Envoi :"
// (the download label was reused for it), the Persian texts keep their zero-width
// non-joiners (U+200C), and the Persian referral text reads "هر وقت" (not the misspelt "هر بوقت").
inline const std::vector<FixedRow>& fixedRows() {
  // Rows are grouped by code. The af row for ok reads "Oké", consistent with af not listing ok
  // among its English keys, while hi gives veltraApp in its own script although much of hi stays
  // English.
  static const std::vector<FixedRow> rows = {
      {"af", "afterYourFriend",
       "Nadat je vriend Veltra heeft geïnstalleerd, voer je jouw Uitnodigingscode in. Elke keer dat jouw "
       "vriend lid wordt, krijg jij een bonus van 20%! Geldig voor altijd"},
      {"af", "backgroundService", "Agtergrond Diens"},
      {"af", "connectionModeProxy", "Stelsel Proxy Modus"},
      {"af", "installerNotFound", "Installeerder nie gevind nie, herinstalleer asseblief die toepassing"},
      {"af", "ok", "Oké"},
      {"af", "privilegedService", "Bevoorregte Diens"},
      {"af", "serviceMissing", "Diens Ontbreek"},
      {"af", "serviceNormal", "Diens Normaal"},
      {"af", "startConnect", "Start Verbinding"},
      {"af", "stopConnect", "Stop Verbinding"},
      {"af", "systemService", "Stelsel Diens"},
      {"af", "tunFallbackNotice", "TUN nie beskikbaar nie, oorgeskakel na stelsel proxy modus"},
      {"af", "tunStartFailedNotice", "TUN begin het misluk, oorgeskakel na stelsel proxy modus"},
      {"af", "veltraApp", "Veltra APP"},
      {"af", "veltraWillSelectProtocolThatIsMostAppropriateForYour",
       "Veltra zal het meest geschikte protocol voor jouw netwerk selecteren"},
      {"ar", "afterYourFriend",
       "بعد أن يقوم صديقك بتثبيت Veltra، أدخل رمز الدعوة الخاص بك. في كل مرة يحصل فيها صديقك على عضوية، "
       "ستحصل على مكافأة بنسبة 20%! صالحة إلى الأبد"},
      {"ar", "currentServer", "الخادم الحالي:"},
      {"ar", "passwordMustBeAtLeast8Characters", "يجب أن تتكون كلمة المرور من 8 أحرف على الأقل"},
      {"ar", "startConnect", "بدء الاتصال"},
      {"ar", "stopConnect", "إيقاف الاتصال"},
      {"ar", "veltraApp", "تطبيق Veltra"},
      {"ar", "veltraWillSelectProtocolThatIsMostAppropriateForYour",
       "سيختار Veltra البروتوكول الأنسب لشبكتك"},
      {"de", "afterYourFriend",
       "Nachdem dein Freund Veltra installiert hat, gib deinen Einladungscode ein. Jedes Mal, wenn dein "
       "Freund eine Mitgliedschaft erwirbt, erhältst du einen 20% Bonus! Gültig für immer"},
      {"de", "bypasser", "Aufteilen der Tunnelverbindung"},
      {"de", "ok", "OK"},
      {"de", "startConnect", "Verbindung starten"},
      {"de", "stopConnect", "Verbindung beenden"},
      {"de", "veltraApp", "Veltra-App"},
      {"de", "veltraWillSelectProtocolThatIsMostAppropriateForYour",
       "Veltra wählt das Protokoll aus, das für Ihr Netzwerk am besten geeignet ist."},
      {"el", "afterYourFriend",
       "Μετά την εγκατάσταση του Veltra από τον φίλο σας, εισαγάγετε τον κωδικό πρόσκλησής σας. Κάθε φορά "
       "που ο φίλος σας γίνεται μέλος, θα λαμβάνετε ένα μπόνους 20%! Ισχύει για πάντα"},
      {"el", "email", "Email"},
      {"el", "startConnect", "Έναρξη Σύνδεσης"},
      {"el", "stopConnect", "Διακοπή Σύνδεσης"},
      {"el", "veltraApp", "Εφαρμογή Veltra"},
      {"el", "veltraWillSelectProtocolThatIsMostAppropriateForYour",
       "Το Veltra θα επιλέξει το πρωτόκολλο που είναι πιο κατάλληλο για το δίκτυό σας"},
      {"es", "afterYourFriend",
       "Después de que tu amigo instale Veltra, ingresa tu Código de Invitación. ¡Cada vez que tu amigo "
       "obtenga una membresía, recibirás un bono del 20%! Válido para Siempre"},
      {"es", "ok", "Aceptar"},
      {"es", "startConnect", "Iniciar Conexión"},
      {"es", "stopConnect", "Detener Conexión"},
      {"es", "veltraApp", "Aplicación Veltra"},
      {"es", "veltraWillSelectProtocolThatIsMostAppropriateForYour",
       "Veltra seleccionará el protocolo más apropiado para tu red."},
      {"fa", "afterYourFriend",
       "بعد از اینکه دوست شما Veltra را نصب کرد، هر وقت که دوست شما عضویتی دریافت کند، شما یک بونوس 20٪ "
       "دریافت خواهید کرد! به مدت نامحدود معتبر است"},
      {"fa", "backgroundService", "سرویس پس\u200cزمینه"},
      {"fa", "passwordMustBeAtLeast8Characters", "رمز عبور باید حداقل ۸ کاراکتر باشد"},
      {"fa", "startConnect", "شروع اتصال"},
      {"fa", "stopConnect", "توقف اتصال"},
      {"fa", "veltraApp", "اپلیکیشن Veltra"},
      {"fa", "veltraWillSelectProtocolThatIsMostAppropriateForYour",
       "Veltra پروتکلی را انتخاب خواهد کرد که برای شبکه شما مناسب\u200cتر است"},
      {"fr", "aboutUs", "À propos de nous"},
      {"fr", "afterYourFriend",
       "Après que votre ami installe Veltra, entrez votre code d'invitation. Chaque fois que votre ami "
       "souscrit à un abonnement, vous obtiendrez un bonus de 20 % ! Valable à vie"},
      {"fr", "currentServer", "Serveur actuel :"},
      {"fr", "download", "Téléchargement :"},
      {"fr", "startConnect", "Démarrer la connexion"},
      {"fr", "stopConnect", "Arrêter la connexion"},
      {"fr", "upload", "Envoi :"},
      {"fr", "veltraApp", "Application Veltra"},
      {"fr", "veltraWillSelectProtocolThatIsMostAppropriateForYour",
       "Veltra choisira le protocole le plus approprié pour votre réseau"},
      {"hi", "afterYourFriend",
       "After Your friend install Veltra Enter your Invited Code Every time your friend gets a membership, "
       "you’ll get a 20% bonus! Valid Forever"},
      {"hi", "veltraApp", "वेल्ट्रा ऐप"},
      {"hi", "veltraWillSelectProtocolThatIsMostAppropriateForYour",
       "Veltra आपके नेटवर्क के लिए सबसे उपयुक्त प्रोटोकॉल का चयन करेगा"},
      {"id", "afterYourFriend",
       "Setelah Teman Anda menginstal Veltra Masukkan Kode Undangan Anda Setiap kali teman Anda mendapatkan "
       "keanggotaan, Anda akan mendapatkan bonus 20%! Berlaku Selamanya"},
      {"id", "veltraApp", "Aplikasi Veltra"},
      {"id", "veltraWillSelectProtocolThatIsMostAppropriateForYour",
       "Veltra akan memilih protokol yang paling sesuai untuk jaringan Anda"},
      {"it", "afterYourFriend",
       "Dopo che il tuo amico installa Veltra, inserisci il tuo Codice Invito. Ogni volta che il tuo amico "
       "ottiene un abbonamento, riceverai un bonus del 20%! Valido per Sempre"},
      {"it", "veltraApp", "App Veltra"},
      {"it", "veltraWillSelectProtocolThatIsMostAppropriateForYour",
       "Veltra selezionerà il protocollo più adatto alla tua rete"},
      {"ja", "afterYourFriend",
       "友達がVeltraをインストールした後、招待コードを入力してください。友達がメンバーシップを取得するたびに"
       "、20%のボーナスがもらえます！永久有効"},
      {"ja", "veltraApp", "Veltraアプリ"},
      {"ja", "veltraWillSelectProtocolThatIsMostAppropriateForYour",
       "Veltra はネットワークに最適なプロトコルを選択します"},
      {"ko", "afterYourFriend",
       "당신의 친구가 Veltra을 설치한 후에 초대 코드를 입력하세요. 친구가 멤버십을 구매할 때마다 20%의 "
       "보너스를 받게 됩니다! 영구적으로 유효합니다"},
      {"ko", "veltraApp", "Veltra 앱"},
      {"ko", "veltraWillSelectProtocolThatIsMostAppropriateForYour",
       "Veltra은 네트워크에 가장 적합한 프로토콜을 선택합니다."},
      {"ms", "afterYourFriend",
       "Selepas Rakan anda memasang Veltra Masukkan Kod Jemputan anda Setiap kali rakan anda mendapat "
       "keahlian, anda akan mendapat bonus 20%! Sah Selama-lamanya"},
      {"ms", "veltraApp", "Apl Veltra"},
      {"ms", "veltraWillSelectProtocolThatIsMostAppropriateForYour",
       "Veltra akan memilih protokol yang paling sesuai untuk rangkaian anda"},
      {"pt", "afterYourFriend",
       "Depois que seu amigo instalar o Veltra, insira seu Código de Convite. Cada vez que seu amigo "
       "adquirir uma assinatura, você receberá um bônus de 20%! Válido para sempre"},
      {"pt", "veltraApp", "Aplicativo Veltra"},
      {"pt", "veltraWillSelectProtocolThatIsMostAppropriateForYour",
       "Veltra selecionará o protocolo mais apropriado para sua rede"},
      {"ru", "afterYourFriend",
       "После того, как ваш друг установит Veltra, введите ваш пригласительный код. Каждый раз, когда ваш "
       "друг получает членство, вы получите бонус 20%! Действует бессрочно"},
      {"ru", "veltraApp", "Приложение Veltra"},
      {"ru", "veltraWillSelectProtocolThatIsMostAppropriateForYour",
       "Veltra выберет протокол, наиболее подходящий для вашей сети"},
  };
  // Returned by const reference to the function-local static, with no copy.
  return rows;
}

// The two fixed pieces of the days-free text for one language. The day count goes between them and
// the price follows the second.
struct DaysFreePieces {
  // Language code; unlike languageExpectations, this table includes "en".
  const char* code;
  // Text before the day count, including any space it needs: "First " for en, and "最初" with no
  // space for ja.
  const char* first;
  // Text between the day count and the price, ending in whatever space comes before the price. For
  // fr the whole text is "Les 14 premiers jours gratuits · Ensuite 9,99 €".
  const char* second;
};

// Sixteen entries: en plus the fifteen languages of the expectations table. Each is checked by
// loading its code and formatting with 14 and "9,99 €".
inline const std::vector<DaysFreePieces>& daysFreePieces() {
  // Word order differs by language: fr puts the count after "Les", and id after "Gratis selama".
  static const std::vector<DaysFreePieces> pieces = {
      {"en", "First ", " days free · Then "},
      {"af", "Eerste ", " dagen gratis · Daarna "},
      {"ar", "الأيام الأولى ", " مجانًا · ثم "},
      {"de", "Die ersten ", " Tage kostenlos · Dann "},
      {"el", "Πρώτες ", " ημέρες δωρεάν · Στη συνέχεια "},
      {"es", "Primeros ", " días gratis · Luego "},
      {"fa", "اولین ", " روز رایگان · سپس "},
      {"fr", "Les ", " premiers jours gratuits · Ensuite "},
      {"hi", "पहले ", " दिन मुफ्त · फिर "},
      {"id", "Gratis selama ", " hari pertama · Kemudian "},
      {"it", "Primi ", " giorni gratuiti · Poi "},
      {"ja", "最初", "日間無料・その後"},
      {"ko", "첫 ", "일 무료 · 그 후 "},
      {"ms", "Pertama ", " hari percuma · Kemudian "},
      {"pt", "Primeiros ", " dias grátis · Depois "},
      {"ru", "Первые ", " дней бесплатно · Затем "},
  };
  // Same lifetime as the other tables: one static object, handed out by reference.
  return pieces;
}

}  // namespace veltra::test
