-- Seeds the search benchmark: 100,000 articles in 20 projects (5,000 each),
-- most published, every tenth a draft of user 7, with Russian, English and
-- mixed text of about 250 words in HTML (headings, paragraphs, bold words,
-- links, lists, entities). Common words are drawn with a skewed distribution
-- from a vocabulary of inflected forms and are in a quarter to most of the
-- articles; each article also names two products (800 names, Latin and
-- Cyrillic) in its title and text, the long tail of rare words a real
-- knowledge base has (each name in about 0.5 % of the articles). The same seed of the random
-- generator gives the same data. Run after the migrations, on an empty
-- database.
BEGIN;
SELECT setseed(0.42);

CREATE TEMP TABLE vocab (lang text, words text[]);
INSERT INTO vocab VALUES
('ru', ARRAY[
 'и','в','не','на','с','что','для','по','как','это','если','или','к','от','при','после','чтобы','можно','нужно','также',
 'клиент','клиента','клиенту','клиентов','заказ','заказа','заказы','заказов','оплата','оплаты','оплату','оплатой',
 'статья','статьи','статей','статью','настройка','настройки','настройку','настроек','ошибка','ошибки','ошибок','ошибку',
 'пароль','пароля','паролем','аккаунт','аккаунта','аккаунтом','доставка','доставки','доставку','возврат','возврата',
 'возвраты','деньги','денег','карта','карты','картой','банк','банка','сервис','сервиса','приложение','приложения',
 'телефон','телефона','оператор','оператора','операторы','поддержка','поддержки','запрос','запроса','запросы',
 'сеть','сети','подключение','подключения','принтер','принтера','принтеры','принтеров','драйвер','драйвера',
 'обновление','обновления','версия','версии','сервер','сервера','страница','страницы','кнопка','кнопку','меню',
 'нажмите','откройте','выберите','проверьте','перезапустите','укажите','введите','сохраните','удалите','отправьте',
 'документ','документа','счёт','счета','подписка','подписки','тариф','тарифа','скидка','скидки','промокод','промокода',
 'курьер','курьера','склад','склада','магазин','магазина','товар','товара','товары','товаров','гарантия','гарантии',
 'сканер','сканера','роутер','роутера','маршрутизатор','брандмауэр','сертификат','сертификата','шифрование','резервная',
 'копия','восстановление','журнал','журнала','отчёт','отчёта','интеграция','интеграции','вебхук','токен','токена'
]),
('en', ARRAY[
 'the','to','and','a','of','in','is','for','you','on','if','with','your','it','can','this','that','be','or','from',
 'customer','customers','order','orders','payment','payments','refund','refunds','account','accounts','password',
 'passwords','delivery','deliveries','settings','setting','error','errors','printer','printers','printing','driver',
 'drivers','network','connection','connections','update','updates','version','server','servers','page','button',
 'menu','click','open','select','check','restart','enter','save','delete','send','document','invoice','invoices',
 'subscription','subscriptions','plan','discount','coupon','courier','warehouse','store','product','products',
 'warranty','scanner','router','firewall','certificate','certificates','encryption','backup','restore','log','logs',
 'report','reports','integration','integrations','webhook','webhooks','token','tokens','troubleshooting','install',
 'installed','configure','configured','support','request','requests','ticket','tickets','application','phone',
 'operator','operators','bank','card','cards','checkout','shipping','tracking','timeout','latency','proxy','mailbox'
]);

-- 3,000 sentences, 60 % Russian; word k of n is drawn as floor(n * r^2.2).
CREATE TEMP TABLE sentences AS
SELECT s AS id, (SELECT string_agg(v.words[1 + floor(array_length(v.words, 1) * power(random(), 2.2))::int
                                   + 0 * s], ' ')
                 FROM vocab v, generate_series(1, 9 + s % 7) AS w
                 WHERE v.lang = CASE WHEN s % 5 < 3 THEN 'ru' ELSE 'en' END) AS text
FROM generate_series(1, 3000) AS s;

-- One paragraph: four sentences, one word in bold or a link now and then.
CREATE TEMP TABLE paragraphs AS
SELECT p AS id,
       '<p>' || string_agg(
         CASE WHEN k = 2 AND p % 3 = 0 THEN regexp_replace(t.text, '^([^ ]+) ([^ ]+)', '\1 <b>\2</b>')
              WHEN k = 3 AND p % 4 = 0 THEN '<a href="https://example.com/kb/' || p || '?a=1&amp;b=2">'
                                            || t.text || '</a>'
              ELSE t.text END || CASE WHEN k = 4 AND p % 5 = 0 THEN ' &mdash; &laquo;FAQ&raquo; &amp; more' ELSE '' END,
         '. ' ORDER BY k) || '.</p>' AS html
FROM generate_series(1, 6000) AS p, generate_series(1, 4) AS k,
     LATERAL (SELECT text FROM sentences WHERE id = 1 + (p * 7 + k * 131) % 3000) AS t
GROUP BY p;

CREATE TEMP TABLE products AS
SELECT n, initcap(e1[1 + n / 20] || e2[1 + n % 20]) AS en, initcap(r1[1 + n / 20] || r2[1 + n % 20]) AS ru
FROM generate_series(0, 399) AS n,
     (SELECT ARRAY['zen','kar','vol','mir','tes','lum','pra','dex','ora','sil','nov','qua','ver','fin','bro','cal',
                   'dor','hel','jax','pol'] AS e1,
             ARRAY['tra','lix','don','max','nex','ria','ton','vue','sys','lab','gen','tek','pad','net','cor','jet',
                   'box','mon','rix','zor'] AS e2,
             ARRAY['ка','ро','ми','ту','ле','на','зо','ви','гра','сто','пле','фу','дэ','кри','мо','ла','ри','те',
                   'бо','ся'] AS r1,
             ARRAY['нор','лит','вакс','дан','мир','кон','тис','фер','зум','гал','рок','пан','сет','вин','лон',
                   'дар','кус','мер','тол','бар'] AS r2) AS syllables;

INSERT INTO articles (id, title, content, access_level, project_id, category_ids, tag_ids,
                      article_status, creator_id, created_at, updated_at)
SELECT g,
       pe.en || ': ' || (SELECT text FROM sentences WHERE id = 1 + (g * 13) % 3000),
       '<h2>' || pe.en || ' &amp; ' || pr.ru || '</h2>'
       || (SELECT string_agg(html, E'\n' ORDER BY k) FROM paragraphs, generate_series(1, 5) AS k
           WHERE paragraphs.id = 1 + (g * 11 + k * 997) % 6000)
       || '<p>' || pr.ru || ': ' || pe.en || ' ' || pr.ru || '.</p>'
       || CASE WHEN g % 3 = 0 THEN '<ul><li>' || g || '</li><li>&#1087;&#1091;&#1085;&#1082;&#1090;</li></ul>' ELSE '' END,
       0,
       (g - 1) / 5000 + 1,
       ARRAY[g % 10, 10 + g % 7]::bigint[],
       ARRAY[g % 5]::bigint[],
       CASE WHEN g % 10 = 0 THEN 'draft' ELSE 'published' END,
       CASE WHEN g % 10 = 0 THEN 7 ELSE 1 + g % 50 END,
       now() - (g || ' minutes')::interval,
       now() - (g || ' seconds')::interval
FROM generate_series(1, 100000) AS g
JOIN products pe ON pe.n = (g * 37) % 400
JOIN products pr ON pr.n = (g * 53 + 7) % 400;
SELECT setval('articles_id_seq', 100000);
COMMIT;
VACUUM ANALYZE articles;
